/*
 * Der yields the certificate's DER: stored bytes are copied out, failing only when none were set,
 * while a borrowed CX509Certificate is asked its length by ToBuffer(nullptr) and then filled.
 */
#include "foundation/softmsg/message_certificate.h"

#include "foundation/support/trace.h"

namespace tessmoor {

KeyManagerResult MessageCertificate::Der(const char* tag, const char* member, std::vector<uint8_t>& out) const {
  if (object_ == nullptr) {
    out = der_;
    return der_.empty() ? KMR_MISSING_STATE : KMR_SUCCESS;
  }
  uint32_t length = 0;
  KeyManagerResult res = object_->ToBuffer(nullptr, &length);
  if (res == KMR_SUCCESS) {
    out.resize(length);
    res = object_->ToBuffer(out.data(), &length);
  }
  if (res != KMR_SUCCESS) {
    out.clear();
    KM_TRACE_ERROR(tag, "%s->ToBuffer() failed! res=0x%x", member, res);
  }
  return res;
}

}  // namespace tessmoor
