// COpenSSLPKCS7: one PKCS#7 signed-data structure (RFC 2315) held by
// OpenSSL, built around a signature value computed elsewhere (a token) or
// decoded from bytes. Every accessor works on the first signer.
//
// Outputs follow the key manager's two-call rule: a null buffer asks for the
// length (some ask for a fixed length: signatures 256, OID texts 128, message
// digests 32); a buffer shorter than what is to be written gives
// KMR_BUFFER_TOO_SMALL with the length needed and nothing written.
#ifndef TESSMOOR_FOUNDATION_SIGNEDDATA_OPENSSL_PKCS7_H
#define TESSMOOR_FOUNDATION_SIGNEDDATA_OPENSSL_PKCS7_H

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/result_codes.h"
#include "velk/openssl_owner.h"

#include <openssl/pkcs7.h>

#include <cstdint>
#include <span>

namespace tessmoor {

inline constexpr uint32_t kPkcs7SignatureRequest = 256;
inline constexpr uint32_t kPkcs7OidRequest = 128;
inline constexpr uint32_t kPkcs7DigestRequest = 32;

class COpenSSLPKCS7 {
 public:
  COpenSSLPKCS7() = default;
  COpenSSLPKCS7(const COpenSSLPKCS7&) = delete;
  COpenSSLPKCS7& operator=(const COpenSSLPKCS7&) = delete;

  // Building. create starts a detached signed-data structure of inner type
  // data; add_content makes it attached.
  KeyManagerResult create();
  KeyManagerResult add_signer(const uint8_t* cert, uint32_t certLen, AlgorithmFlags digest);
  KeyManagerResult set_signature(const uint8_t* signature, uint32_t length);
  KeyManagerResult add_content(const uint8_t* data, uint32_t length);
  KeyManagerResult add_cert(const uint8_t* cert, uint32_t certLen);
  // Signed attributes: signing time (now, UTC), content type data, message
  // digest. The two leading arguments are not used.
  KeyManagerResult add_timestamp(const void* reserved1, uint32_t reserved2, const uint8_t* digest,
                                 uint32_t digestLen);
  KeyManagerResult encode(uint8_t* out, uint32_t* outLen);

  // Whether the bytes are, whole, one DER ContentInfo of signed data (up to
  // 64 KiB; longer ones are told by their length): such bytes are a PKCS#7
  // signature whatever their length.
  static bool IsSignedData(std::span<const uint8_t> der);

  // Reading.
  KeyManagerResult decode(const uint8_t* der, uint32_t length);
  // The signed attributes as the DER SET a signer signs.
  KeyManagerResult get_auth_attr(uint8_t* out, uint32_t* outLen);
  KeyManagerResult get_signature(uint8_t* out, uint32_t* outLen);
  // OID texts (dotted), NUL-terminated in a zeroed buffer.
  KeyManagerResult get_sign_alg(char* out, uint32_t* outLen);
  KeyManagerResult get_digest_alg(char* out, uint32_t* outLen);
  KeyManagerResult get_message_digest(uint8_t* out, uint32_t* outLen);
  // KMR_INVALID_DATA for a detached structure or content not of type data.
  KeyManagerResult pkcs7_get_content(uint8_t* out, uint32_t* outLen);
  // The certificate matching the first signer's issuer and serial number.
  KeyManagerResult pkcs7_get_cert(uint8_t* out, uint32_t* outLen);
  // The signing-time attribute (UTCTime or GeneralizedTime) as seconds
  // since 1970 UTC.
  KeyManagerResult get_timestamp(uint64_t* seconds);

  const PKCS7* get() const { return p7_.get(); }

 private:
  PKCS7_SIGNER_INFO* FirstSigner(const char* tag, KeyManagerResult& result) const;
  KeyManagerResult GetOidText(const char* tag, bool signAlg, char* out, uint32_t* outLen);

  velk::OpenSslPtr<PKCS7, PKCS7_free> p7_;
  bool attached_ = false;
};

}  // namespace tessmoor

#endif
