/*
 * Gives the handlers one output step: a null length pointer is rejected here, and everything else
 * goes to CopyOut with the tag and the two log messages.
 */
#include "foundation/crypto/crypto_msg.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {

KeyManagerResult ReturnOutput(const char* tag, std::span<const uint8_t> result, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) {
    KM_TRACE_ERROR(tag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return CopyOut(LengthLog{tag, "Return the requested length:0x%x", "Buffer is too small! Requested length:0x%x"},
                 result, out, outLen);
}

}  // namespace tessmoor
