/*
 * Copies data out under the length rule: without a buffer the size is reported, and with one the
 * copy is checked against its capacity.
 */
#include "devices/length_rule.h"

#include <algorithm>

namespace tessmoor {

KeyManagerResult CopyOut(std::span<const uint8_t> data, uint32_t needed, uint8_t* out,
                         uint32_t* length) {
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  if (out == nullptr) {
    *length = std::max<uint32_t>(needed, static_cast<uint32_t>(data.size()));
    return KMR_SUCCESS;
  }
  if (*length < data.size()) return KMR_BUFFER_TOO_SMALL;
  std::copy(data.begin(), data.end(), out);
  *length = static_cast<uint32_t>(data.size());
  return KMR_SUCCESS;
}

}  // namespace tessmoor
