/*
 * Downloads a URL into the caller's memory through velk::http::Get. BufferReceiver checks the
 * announced length in Begin and copies each block in Block; OpenURLToBuffer then reads the
 * receiver's state to tell a length probe from a download. A caller can probe with a null buffer,
 * allocate that size, and call again.
 */
#include "app/update/http_url_down.h"

#include "app/update/update_file_info.h"
#include "foundation/support/trace.h"
#include "http/http_get.h"

#include <cstring>

namespace tessmoor::update {
namespace {

constexpr const char* kTag = "CHttpUrlDown::OpenURLToBuffer";

// Writes into the caller's buffer, never past its capacity.
struct BufferReceiver : velk::http::Receiver {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint64_t length = 0;
  uint64_t written = 0;

  bool Begin(uint64_t content_length) override {
    length = content_length;
    // Refusing here makes Get return Refused with the length already recorded, which
    // OpenURLToBuffer takes as a successful probe.
    if (buffer == nullptr) return false;  // only the length was asked for
    if (content_length > capacity) {
      KM_TRACE_ERROR(kTag, "Buffer is too small! Request length is:0x%llx",
                     static_cast<unsigned long long>(content_length));
      return false;
    }
    return true;
  }
  bool Block(std::span<const uint8_t> block) override {
    // Blocks are written back to back from offset written; Begin has already refused any announced
    // body over capacity.
    std::memcpy(buffer + written, block.data(), block.size());
    written += block.size();
    KM_TRACE(kTag, "Download size:0x%llx", static_cast<unsigned long long>(written));
    return true;
  }
};

}  // namespace

bool CHttpUrlDown::OpenURLToBuffer(std::u16string_view url, uint8_t* buffer, uint32_t* length) {
  KM_TRACE_BEGIN(kTag);
  if (url.empty() || length == nullptr) {
    KM_TRACE_ERROR(kTag, "lpcsURL is NULL!");
    return false;
  }
  BufferReceiver receiver;
  receiver.buffer = buffer;
  receiver.capacity = *length;
  const auto result = velk::http::Get(ToUtf8(url), velk::http::GetOptions{}, receiver);
  // A probe succeeds only with a refusal and a length that fits 32 bits. A too-small buffer also
  // ends in Refused, but since a buffer was given it falls through to the failure below.
  if (buffer == nullptr && result.error == velk::http::GetError::Refused &&
      receiver.length <= UINT32_MAX) {
    *length = static_cast<uint32_t>(receiver.length);
    KM_TRACE_END(kTag);
    return true;
  }
  if (result.error != velk::http::GetError::None) {
    KM_TRACE_ERROR(kTag, "Download of %s failed! status=%ld, %s", ToUtf8(url).c_str(),
                   result.http_status, velk::http::ErrorName(result.error));
    return false;
  }
  *length = static_cast<uint32_t>(receiver.written);
  KM_TRACE_END(kTag);
  return true;
}

}  // namespace tessmoor::update
