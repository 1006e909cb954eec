// CSignedData: one signature as bytes, its form and key algorithm told from
// the bytes alone, and what a PKCS#7 signature carries (content, signer
// certificate, signing time, digest algorithm). Keeps no key and verifies
// nothing.
#ifndef TESSMOOR_FOUNDATION_SIGNEDDATA_SIGNED_DATA_H
#define TESSMOOR_FOUNDATION_SIGNEDDATA_SIGNED_DATA_H

#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/support/dates.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessmoor {

enum SignatureType : uint32_t {
  SIGNATURE_NONE = 0,
  SIGNATURE_P1 = 1,
  SIGNATURE_P7 = 2,
  SIGNATURE_SM2_RAW = 3,
  SIGNATURE_SM2_DER = 4,
};

class CSignedData {
 public:
  CSignedData() = default;
  CSignedData(const CSignedData&) = delete;
  CSignedData& operator=(const CSignedData&) = delete;

  // Replace the signature with a copy and detect its form.
  KeyManagerResult SetSignature(const uint8_t* signature, uint32_t length);
  KeyManagerResult SetSignedData(const uint8_t* signature, uint32_t length);

  KeyManagerResult GetSignature(uint8_t* out, uint32_t* outLen) const;
  // The content inside a P7 signature; length 0 (result 0) when there is
  // none to give.
  KeyManagerResult GetOrgData(uint8_t* out, uint32_t* outLen);
  KeyManagerResult GetCertificate(uint8_t* out, uint32_t* outLen);
  KeyManagerResult GetLocalTime(SYSTEMTIME* time);
  KeyManagerResult GetAlgId(uint32_t* algId) const;
  KeyManagerResult GetSignType(uint32_t* type) const;
  KeyManagerResult GetDigestAlg(uint32_t* digest);

 private:
  void Detect();
  void DetectP7();
  KeyManagerResult Undecodable(const char* tag, const char* getter, uint32_t* outLen) const;

  std::vector<uint8_t> signature_;
  uint32_t type_ = SIGNATURE_NONE;
  uint32_t algId_ = 0;
  std::unique_ptr<COpenSSLPKCS7> pkcs7_;  // only for SIGNATURE_P7
  // The decoding failure of bytes framed as signed data that the wrapper
  // cannot read (a signer named by key identifier, for one): the content
  // and certificate getters fail with it rather than answer "nothing".
  KeyManagerResult undecodable_ = KMR_SUCCESS;
};

}  // namespace tessmoor

#endif
