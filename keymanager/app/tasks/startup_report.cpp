/*
 * Sends the start-up report as a single HTTP GET, discards any body, and maps the outcome of the
 * transfer to a result code.
 */
#include "app/tasks/startup_report.h"

#include "foundation/support/trace.h"
#include "http/http_get.h"

namespace tessmoor::app {
namespace {

// The answer's body is not wanted.
class Discard : public velk::http::Receiver {
 public:
  bool Begin(uint64_t) override { return false; }
  // Neither callback keeps any bytes, so nothing of the answer is stored.
  bool Block(std::span<const uint8_t>) override { return false; }
};

}  // namespace

KeyManagerResult OnSendStartupMessage(std::string_view address) {
  static constexpr const char* kTag = "CVELKApplication::OnSendStartupMessage";
  KM_TRACE_BEGIN(kTag);
  Discard discard;
  const velk::http::GetResult got = velk::http::Get(address, {}, discard);
  using velk::http::GetError;
  // Any answer of the server counts: the report was delivered.
  switch (got.error) {
    // Refused, Status and NoLength all mean a server did reply, so even a 404 counts as delivered.
    // Every other error, as when no server is listening, is a failure.
    case GetError::None:
    case GetError::Refused:
    case GetError::Status:
    case GetError::NoLength:
      KM_TRACE_END(kTag);
      return KMR_SUCCESS;
    default:
      KM_TRACE_ERROR(kTag, "InternetOpenUrl() failed! error=%s", velk::http::ErrorName(got.error));
      return KMR_FAILED;
  }
}

}  // namespace tessmoor::app
