// Signatures from outside: PKCS#7 signed data through COpenSSLPKCS7's
// readers, and any signature through CSignedData, which tells its form from
// the bytes and reads what a PKCS#7 signature carries. Every output follows
// the two-call rule (buffer_check.h).
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/signeddata/signed_data.h"

#include "buffer_check.h"

#include <cstdint>
#include <cstdlib>

using namespace tessmoor;
using fuzzcheck::TwoCalls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  COpenSSLPKCS7 p7;
  if (p7.decode(data, length) == KMR_SUCCESS) {
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.get_auth_attr(out, n); });
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.get_signature(out, n); });
    TwoCalls<char>([&](char* out, uint32_t* n) { return p7.get_sign_alg(out, n); });
    TwoCalls<char>([&](char* out, uint32_t* n) { return p7.get_digest_alg(out, n); });
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.get_message_digest(out, n); });
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.pkcs7_get_content(out, n); });
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.pkcs7_get_cert(out, n); });
    uint64_t seconds = 0;
    p7.get_timestamp(&seconds);
    // What was read encodes again.
    TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return p7.encode(out, n); });
  }

  CSignedData signature;
  if (signature.SetSignature(data, length) != KMR_SUCCESS) return 0;
  uint32_t type = 0, alg = 0;
  if (signature.GetSignType(&type) != KMR_SUCCESS || type > SIGNATURE_SM2_DER) abort();
  signature.GetAlgId(&alg);
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return signature.GetSignature(out, n); });
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return signature.GetOrgData(out, n); });
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return signature.GetCertificate(out, n); });
  SYSTEMTIME time{};
  signature.GetLocalTime(&time);
  uint32_t digest = 0;
  signature.GetDigestAlg(&digest);
  return 0;
}
