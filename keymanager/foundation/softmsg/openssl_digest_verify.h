// COpenSSLDigestVerify: RSA and SM2 signatures over a digest, checked in
// software against a certificate. The signature's form is told by its
// content first: bytes that are one ContentInfo of signed data are PKCS#7
// whatever their length. Otherwise the length tells: RSA PKCS#1 v1.5 or SM2
// r || s (64, 128, 256 bytes), SM2 DER (70 to 74 bytes, or shorter when it
// parses as one), else PKCS#7 signed data.
#ifndef TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_DIGEST_VERIFY_H
#define TESSMOOR_FOUNDATION_SOFTMSG_OPENSSL_DIGEST_VERIFY_H

#include "foundation/crypto/openssl_owners.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

// The form of a signature over a digest, by the rule above.
enum class SignatureForm { raw, der, p7 };
SignatureForm SignatureFormOf(std::span<const uint8_t> sign);

class COpenSSLDigestVerify {
 public:
  // 0 when the signature over the digest is valid for the certificate's
  // key; digestAlg is the digest flag (0x200 MD5, 0x400 SHA-1, 0x800
  // SHA-256, 0x1000 SHA-384, 0x2000 SHA-512, 0x4000 SM3).
  static KeyManagerResult verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg, const uint8_t* sig,
                                 uint32_t sigLen, const uint8_t* certDer, uint32_t certLen);

  // Whether the bytes are exactly one DER SEQUENCE of two INTEGERs.
  static bool IsDerSignature(std::span<const uint8_t> sig);

 private:
  static KeyManagerResult _verifyRaw(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> sig,
                                     EVP_PKEY* key);
  static KeyManagerResult _verifyDer(std::span<const uint8_t> digest, std::span<const uint8_t> sig, EVP_PKEY* key);
  static KeyManagerResult _verifyP7(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> p7,
                                    EVP_PKEY* key);
  // The digest a PKCS#7 signer signed over its signed attributes.
  static KeyManagerResult _hashAttributes(uint32_t digestAlg, std::span<const uint8_t> attributes, EVP_PKEY* key,
                                          std::vector<uint8_t>& signedDigest);
  static KeyManagerResult _rsa_verify(std::span<const uint8_t> digest, uint32_t digestAlg,
                                      std::span<const uint8_t> sig, EVP_PKEY* key);
  static KeyManagerResult _sm2_verify(std::span<const uint8_t> digest, std::span<const uint8_t> sig, EVP_PKEY* key);
};

}  // namespace tessmoor

#endif
