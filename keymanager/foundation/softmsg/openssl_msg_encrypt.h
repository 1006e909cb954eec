// COpenSSLMsgEncrypt: a CCryptoMsg that writes a P1 envelope for a
// recipient certificate in software: a fresh session key wrapped under the
// certificate's RSA or SM2 key, then the streamed content encrypted with it.
#ifndef TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_MSG_ENCRYPT_H
#define TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_MSG_ENCRYPT_H

#include "foundation/crypto/crypto_msg.h"
#include "foundation/crypto/envelope.h"
#include "foundation/crypto/openssl_owners.h"
#include "foundation/softmsg/message_certificate.h"
#include "velk/com_ptr.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace tessmoor {

// Largest piece one Update takes.
inline constexpr uint32_t kMaxEnvelopePiece = 0x100000;
// Room the wrapped session key gets.
inline constexpr uint32_t kWrappedKeyBufferSize = 512;

class COpenSSLMsgEncrypt : public CCryptoMsg {
 public:
  // Set by the creator before Init: the recipient certificate (DER bytes,
  // copied, or a certificate object, borrowed and outliving the handler),
  // the envelope type (4 SM2 DER when not set) and block padding (off when
  // not set).
  void set_RecipientCert(std::span<const uint8_t> certDer) { cert_.Set(certDer); }
  void set_RecipientCert(const CX509Certificate* cert) { cert_.Set(cert); }
  void set_EnvelopeType(uint32_t type) { envelopeType_ = type; }
  void set_Padding(uint32_t padding) { padding_ = padding; }

  // alg: SymmetricAlgorithmId; out: the stream that receives the envelope.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // Pieces before the last are whole 16-byte blocks, at most 1 MiB each.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // Writes the last block; in and out are not used.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

  // The session key wrapped under the certificate's key, in the form the
  // envelope type asks (SM2) or reversed PKCS#1 v1.5 (RSA), by the
  // two-call convention with a fixed 512-byte answer.
  static KeyManagerResult _WrapSymmKeyData(std::span<const uint8_t> certDer, std::span<const uint8_t> key,
                                           uint32_t envelopeType, uint8_t* out, uint32_t* outLen);

 private:
  using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;

  KeyManagerResult Write(const char* tag, std::span<const uint8_t> bytes);

  CipherCtxPtr ctx_;
  velk::ComPtr<IStream> stream_;
  MessageCertificate cert_;
  uint32_t envelopeType_ = ENVELOPE_SM2_DER;
  uint32_t padding_ = 0;
  uint8_t iv_[32] = {};
};

}  // namespace tessmoor

#endif
