#include "foundation/support/length_rule.h"

#include "foundation/support/trace.h"

#include <algorithm>

namespace tessmoor {

KeyManagerResult CopyOut(std::span<const uint8_t> data, uint32_t needed, uint8_t* out,
                         uint32_t* length) {
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  const uint32_t size = static_cast<uint32_t>(data.size());
  if (out == nullptr) {
    *length = std::max(needed, size);
    return KMR_SUCCESS;
  }
  if (*length < size) {
    *length = std::max(needed, size);
    return KMR_BUFFER_TOO_SMALL;
  }
  std::copy(data.begin(), data.end(), out);
  *length = size;
  return KMR_SUCCESS;
}

KeyManagerResult CopyOut(const char* tag, std::span<const uint8_t> data, uint8_t* out,
                         uint32_t* length) {
  const KeyManagerResult result = CopyOut(data, out, length);
  if (result == KMR_BUFFER_TOO_SMALL) {
    KM_TRACE_ERROR(tag, "Buffer is too small! Request length is:0x%x", *length);
  }
  return result;
}

}  // namespace tessmoor
