// CTimestamp: one RFC 3161 time-stamp response, decoded and checked. It
// keeps the response, its TSTInfo, token, first signer and that signer's
// certificate, answers questions about them, and verifies the token: the
// signer certificate by the key manager's chain rules and its time-stamping
// usage, the time against that certificate's validity, the signed
// attributes against the token's content, and the signature; on request
// also the imprint against a digest, a message or a file. It does not ask
// for time stamps: its signing operations answer "not supported".
//
// Byte outputs follow the two-call rule (a null buffer asks for the length).
#ifndef TESSMOOR_FOUNDATION_TIMESTAMP_TIMESTAMP_H
#define TESSMOOR_FOUNDATION_TIMESTAMP_TIMESTAMP_H

#include "foundation/support/result_codes.h"
#include "velk/openssl_owner.h"

#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace tessmoor {

// Results of time-stamp verification.
enum : KeyManagerResult {
  TSR_IMPRINT_MISMATCH = 0x82000001u,
  TSR_TIME_INVALID = 0x82000002u,
  TSR_SIGNATURE_INVALID = 0x82000003u,
  TSR_CERT_BAD_SIGNATURE = 0x82000004u,
  TSR_CERT_BAD_ISSUER = 0x82000005u,
  TSR_CERT_BAD_ROOT = 0x82000006u,
  TSR_CERT_FAILED = 0x82000007u,
};

class CTimestamp {
 public:
  CTimestamp() = default;
  CTimestamp(const CTimestamp&) = delete;
  CTimestamp& operator=(const CTimestamp&) = delete;

  // Parses a DER TimeStampResp, replacing any held one. A response whose
  // status is neither granted nor granted with modifications, or that lacks
  // a TSTInfo, a token or a signer, is refused (0x81000006). A token
  // without the signer's certificate is accepted.
  KeyManagerResult decode(const uint8_t* der, uint32_t length);

  // Requesting time stamps is not offered: 0x81000005, nothing touched.
  KeyManagerResult sign(std::u16string_view service, std::span<const uint8_t> digest, uint32_t digestAlg,
                        std::u16string_view userId, std::span<const uint8_t> userCert);
  KeyManagerResult signMessage(std::u16string_view service, std::span<const uint8_t> message, uint32_t digestAlg,
                               std::u16string_view userId, std::span<const uint8_t> userCert);
  KeyManagerResult signFile(std::u16string_view service, std::u16string_view file, uint32_t digestAlg,
                            std::u16string_view userId, std::span<const uint8_t> userCert);

  // Certificate, time and signature checks, in that order; the first
  // failure is the result. The server certificate (DER) stands in for the
  // signer's when the token carries none; it is ignored otherwise.
  KeyManagerResult verify(std::span<const uint8_t> serverCert);
  // The imprint must equal the digest (its algorithm is not compared), then
  // as verify.
  KeyManagerResult verify(std::span<const uint8_t> digest, std::span<const uint8_t> serverCert);
  // Hashes the message or the file with the digest algorithm (0x200 MD5,
  // 0x400 SHA-1, 0x800 SHA-256, 0x4000 SM3), then as with a digest. With
  // SM3 and a user certificate, the SM2 Z value of the user identity and
  // that certificate's key goes first.
  KeyManagerResult verifyMessage(std::span<const uint8_t> message, uint32_t digestAlg,
                                 std::span<const uint8_t> serverCert, std::u16string_view userId,
                                 std::span<const uint8_t> userCert);
  KeyManagerResult verifyFile(std::u16string_view path, uint32_t digestAlg, std::span<const uint8_t> serverCert,
                              std::u16string_view userId, std::span<const uint8_t> userCert);

  // genTime in local time.
  KeyManagerResult get_localTime(tm* out) const;
  // The imprint's hashed message and its algorithm flag.
  KeyManagerResult get_msgImprint(uint32_t* alg, uint8_t* out, uint32_t* length) const;
  // DER of the signer certificate found in the token.
  KeyManagerResult get_cert(uint8_t* out, uint32_t* length) const;
  // The signer's signature value.
  KeyManagerResult get_signature(uint8_t* out, uint32_t* length) const;
  // DER of the whole response.
  KeyManagerResult get_timestamp(uint8_t* out, uint32_t* length) const;

  // The key manager's algorithm flag of an OpenSSL algorithm identifier
  // (0 for one it does not know).
  static KeyManagerResult _ConvertOpenSSLAlgToVELK(const X509_ALGOR* alg, uint32_t* velkAlg);

 private:
  using TsRespPtr = velk::OpenSslPtr<TS_RESP, TS_RESP_free>;

  void Clear();
  KeyManagerResult _VerifyTime(X509* signerCert) const;
  KeyManagerResult _VerifyCert(X509* signerCert) const;
  KeyManagerResult _VerifySignature(X509* signerCert) const;
  KeyManagerResult _CheckSignedAttributes() const;
  KeyManagerResult _GetTstRespContent(uint8_t* out, uint32_t* length) const;
  KeyManagerResult GenTime(int64_t* seconds) const;
  KeyManagerResult HashAndVerify(std::span<const uint8_t> message, std::u16string_view path, uint32_t digestAlg,
                                 std::span<const uint8_t> serverCert, std::u16string_view userId,
                                 std::span<const uint8_t> userCert);

  TsRespPtr response_;
  TS_TST_INFO* tstInfo_ = nullptr;       // inside the response
  PKCS7* token_ = nullptr;               // inside the response
  PKCS7_SIGNER_INFO* signer_ = nullptr;  // inside the token
  X509* signerCert_ = nullptr;           // inside the token, or none
};

}  // namespace tessmoor

#endif
