/*
 * Derives the algorithm and envelope type of a wrapped session key from its length alone.
 */
#include "devices/envelope_type.h"

#include "devices/device_types.h"
#include "foundation/support/trace.h"

namespace tessmoor {

KeyManagerResult ClassifyWrappedKey(const char* tag, uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                    uint32_t* envelopType) {
  if (asymmAlg == nullptr || envelopType == nullptr) {
    KM_TRACE_ERROR(tag, "pulAsymmAlg or pulEnvelopType is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (wrappedKeyLen == 128 || wrappedKeyLen == 256) {
    KM_TRACE(tag, "Is a RSA P1 cipher!");
    *asymmAlg = KEY_ALG_RSA;
    *envelopType = 1;
    return KMR_SUCCESS;
  }
  if (wrappedKeyLen >= 166 && wrappedKeyLen <= 196) {
    KM_TRACE(tag, "Is a ECC P1 cipher!");
    *asymmAlg = KEY_ALG_SM2;
    *envelopType = 1;
    return KMR_SUCCESS;
  }
  *asymmAlg = 0;
  *envelopType = 0;
  // Example: a length of 200 is past the SM2 range of 166 to 196, so it is rejected with both
  // outputs zeroed.
  KM_TRACE_ERROR(tag, "The wrapped key blob length is wrong! ulWrappedKeyLen=0x%x", wrappedKeyLen);
  return KMR_INVALID_DATA;
}

}  // namespace tessmoor
