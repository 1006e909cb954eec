#include "foundation/crypto/crypto_msg.h"

#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {

KeyManagerResult ReturnOutput(const char* tag, std::span<const uint8_t> result, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) {
    KM_TRACE_ERROR(tag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const auto needed = static_cast<uint32_t>(result.size());
  if (out == nullptr) {
    *outLen = needed;
    KM_TRACE(tag, "Return the requested length:0x%x", needed);
    return KMR_SUCCESS;
  }
  if (*outLen < needed) {
    KM_TRACE_ERROR(tag, "Buffer is too small! Requested length:0x%x", needed);
    return KMR_BUFFER_TOO_SMALL;
  }
  if (needed > 0) std::memcpy(out, result.data(), needed);
  *outLen = needed;
  return KMR_SUCCESS;
}

}  // namespace tessmoor
