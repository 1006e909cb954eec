// The certificate a software message handler works with: given by its
// creator either as DER bytes (copied) or as a CX509Certificate (borrowed,
// never freed here, read with ToBuffer when the handler needs it).
#ifndef TESSMOOR_FOUNDATION_SOFTMSG_MESSAGE_CERTIFICATE_H
#define TESSMOOR_FOUNDATION_SOFTMSG_MESSAGE_CERTIFICATE_H

#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

class MessageCertificate {
 public:
  void Set(std::span<const uint8_t> der) {
    object_ = nullptr;
    der_.assign(der.begin(), der.end());
  }
  void Set(const CX509Certificate* cert) {
    der_.clear();
    object_ = cert;
  }
  bool empty() const { return object_ == nullptr && der_.empty(); }

  // The DER of the certificate into out. An object without a context fails
  // with its ToBuffer result, logged under tag as "<member>->ToBuffer()".
  KeyManagerResult Der(const char* tag, const char* member, std::vector<uint8_t>& out) const;

 private:
  const CX509Certificate* object_ = nullptr;
  std::vector<uint8_t> der_;
};

}  // namespace tessmoor

#endif
