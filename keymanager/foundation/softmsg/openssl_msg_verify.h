// COpenSSLMsgVerify: a CCryptoMsg that hashes streamed data in software and
// verifies a signature over it against a certificate. For SM3 the digest is
// SM3(Z || data) with the certificate's SM2 key and the caller's identity.
#ifndef TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_MSG_VERIFY_H
#define TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_MSG_VERIFY_H

#include "foundation/crypto/crypto_msg.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/softmsg/message_certificate.h"

#include <memory>
#include <vector>

namespace tessmoor {

class COpenSSLMsgVerify : public CCryptoMsg {
 public:
  // The verifying certificate, set by the creator before Init: DER bytes
  // (copied) or a certificate object (borrowed; must outlive the handler).
  void set_VerifyCert(std::span<const uint8_t> certDer) { cert_.Set(certDer); }
  void set_VerifyCert(const CX509Certificate* cert) { cert_.Set(cert); }

  // alg: AlgorithmFlags; param: the SM2 identity (needed for SM3).
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // in: the signature. out receives the verdict 1, 0, 0, 0 when it is valid.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  std::unique_ptr<COpenSSLMsgHash> hash_;
  uint32_t keyAlg_ = 0;
  uint32_t digest_ = 0;
  MessageCertificate cert_;
};

}  // namespace tessmoor

#endif
