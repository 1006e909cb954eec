// One HTTP GET of a whole body, on libcurl: status 200 and a non-zero
// Content-Length are required before the first byte is handed on, the body
// arrives in blocks of at most 1024 bytes, and a body that ends before its
// Content-Length is an error, never a short file passed as whole.
#ifndef VELK_PLATFORM_APP_HTTP_GET_H
#define VELK_PLATFORM_APP_HTTP_GET_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace velk::http {

// Direct: no proxy whatever the environment says. Configured: the proxy the
// user configured (http_proxy, no_proxy), as the system's settings apply.
enum class Access { Direct, Configured };

enum class GetError {
  None,
  BadAddress,  // empty, or not an http:// address
  Open,        // no connection or no answer within the open wait
  Redirect,    // more than 5 redirects, or one to another scheme than http
  Status,      // the final answer is not 200
  NoLength,    // no Content-Length, or 0
  Refused,     // the receiver refused the length (too large for it)
  ReadWait,    // no byte within the read wait
  Truncated,   // the body ended before its Content-Length
  Cancelled,   // the receiver asked to stop
};

struct GetOptions {
  Access access = Access::Direct;
  std::chrono::milliseconds open_wait{3000};
  std::chrono::milliseconds read_wait{3000};
  // When set, the transfer stops (GetError::Cancelled) within about a
  // second of it turning true, also while no byte arrives.
  const std::atomic<bool>* cancel = nullptr;
};

struct GetResult {
  GetError error = GetError::None;
  long http_status = 0;
  uint64_t content_length = 0;
  uint64_t received = 0;
};

// What a download is written to. Begin is called once, when the status and
// the length are known; Block with each block, in order.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool Begin(uint64_t content_length) = 0;  // false: GetError::Refused
  virtual bool Block(std::span<const uint8_t> block) = 0;  // false: GetError::Cancelled
};

inline constexpr size_t kBlockSize = 1024;
inline constexpr long kMaxRedirects = 5;

GetResult Get(std::string_view url, const GetOptions& options, Receiver& receiver);

// A short English name of an error, for log lines.
const char* ErrorName(GetError error);

}  // namespace velk::http

#endif
