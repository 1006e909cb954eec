// CryptSignAndEncodeCertificate for PKCS#10 requests: the request
// information is encoded here, hashed and signed through the provider (so
// the private key stays wherever the provider keeps it), and wrapped with
// its algorithm and signature.
#include "der_writer.h"
#include "encode_object.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velk::capi {
namespace {

// This pairs a signature OID with the CryptoAPI hash used to hash the to-be-signed bytes.
struct SignatureAlgorithm {
  const char* oid;
  ALG_ID hash;
};
// Only these three OIDs are accepted; any other is refused with NTE_BAD_ALGID.
constexpr std::array<SignatureAlgorithm, 3> kAlgorithms = {{
    {szOID_RSA_MD5RSA, CALG_MD5},
    {szOID_RSA_SHA1RSA, CALG_SHA1},
    {szOID_RSA_SHA256RSA, CALG_SHA_256},
}};

// Fail sets the last error and returns FALSE, so each failure can be reported in one return.
BOOL Fail(std::uint32_t code) {
  velk_set_last_error(code);
  return FALSE;
}

// The bytes are parsed as either a name or a SubjectPublicKeyInfo. The parse must also use up
// every byte, so a valid structure followed by extra bytes is rejected.
bool IsDer(std::span<const std::uint8_t> bytes, bool name) {
  if (bytes.empty()) return false;
  const unsigned char* p = bytes.data();
  bool ok = false;
  if (name) {
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, static_cast<long>(bytes.size()));
    ok = parsed != nullptr;
    X509_NAME_free(parsed);
  } else {
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size()));
    ok = parsed != nullptr;
    EVP_PKEY_free(parsed);
  }
  return ok && p == bytes.data() + bytes.size();
}

// The provider's signature over the bytes, big-endian as DER carries it.
BOOL ProviderSignature(HCRYPTPROV hProv, DWORD keySpec, ALG_ID hashAlgorithm,
                       const der::Bytes& data, der::Bytes& signature) {
  HCRYPTHASH hash = 0;
  // The hash is signed twice: first with a null buffer to learn the length, then into a buffer of
  // that size. The buffer is resized again to the length actually written.
  if (!velk_CryptCreateHash(hProv, hashAlgorithm, 0, 0, &hash)) return FALSE;
  DWORD length = 0;
  BOOL ok = velk_CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
            velk_CryptSignHashA(hash, keySpec, nullptr, 0, nullptr, &length);
  if (ok) {
    signature.resize(length);
    ok = velk_CryptSignHashA(hash, keySpec, nullptr, 0, signature.data(), &length);
    signature.resize(length);
  }
  // The error is saved before the hash is destroyed, so the destroy call cannot overwrite the
  // reason for the failure.
  const std::uint32_t error = velk_get_last_error();
  velk_CryptDestroyHash(hash);
  if (!ok) return Fail(error);
  // The provider writes the signature least significant byte first, so reversing it gives the
  // order DER needs.
  std::reverse(signature.begin(), signature.end());
  return TRUE;
}

}  // namespace
}  // namespace velk::capi

extern "C" VELK_API BOOL velk_CryptSignAndEncodeCertificate(
    HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType, LPCSTR lpszStructType,
    const void* pvStructInfo, const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
    const void* /*pvHashAuxInfo*/, BYTE* pbEncoded, DWORD* pcbEncoded) {
  using namespace velk::capi;
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvStructInfo == nullptr ||
      pSignatureAlgorithm == nullptr || pSignatureAlgorithm->pszObjId == nullptr ||
      pcbEncoded == nullptr)
    return Fail(VELK_ERROR_INVALID_PARAMETER);
  // The structure type is compared by pointer value, as the CryptoAPI constant is a small integer
  // cast to LPCSTR, not a string.
  if (lpszStructType != X509_CERT_REQUEST_TO_BE_SIGNED) return Fail(CRYPT_E_BAD_ENCODE);
  const auto algorithm = std::find_if(kAlgorithms.begin(), kAlgorithms.end(), [&](const auto& a) {
    return std::strcmp(a.oid, pSignatureAlgorithm->pszObjId) == 0;
  });
  if (algorithm == kAlgorithms.end()) return Fail(NTE_BAD_ALGID);
  const auto& info = *static_cast<const CERT_REQUEST_INFO*>(pvStructInfo);
  const std::span<const std::uint8_t> subject(info.Subject.pbData, info.Subject.cbData);
  const std::span<const std::uint8_t> spki(info.SubjectPublicKeyInfo.pbData,
                                           info.SubjectPublicKeyInfo.cbData);
  // A version of at most 127 fits in one content byte and still encodes as a non-negative INTEGER.
  if (info.dwVersion > 127 || subject.data() == nullptr || spki.data() == nullptr ||
      !IsDer(subject, true) || !IsDer(spki, false))
    return Fail(CRYPT_E_BAD_ENCODE);
  const std::uint8_t version = static_cast<std::uint8_t>(info.dwVersion);
  // The to-be-signed bytes are SEQUENCE { INTEGER version, subject, key info, [0] with no
  // attributes }. Subject and key info are already DER, so they are joined as they are.
  const der::Bytes toBeSigned = der::Tlv(
      der::kSequence, der::Join({der::Tlv(der::kInteger, std::span(&version, 1)), subject, spki,
                                 der::Tlv(der::kContext0, {})}));
  const std::optional<der::Bytes> oid = der::Oid(algorithm->oid);
  if (!oid) return Fail(NTE_FAIL);
  // This is the AlgorithmIdentifier: the OID followed by NULL parameters.
  const der::Bytes algorithmId =
      der::Tlv(der::kSequence, der::Join({*oid, der::Tlv(der::kNull, {})}));
  // The signature is as long as the request's key: a length query signs
  // nothing.
  const unsigned char* p = spki.data();
  EVP_PKEY* requestKey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  const int keyBytes = requestKey != nullptr ? EVP_PKEY_get_size(requestKey) : 0;
  EVP_PKEY_free(requestKey);
  if (keyBytes <= 0) return Fail(CRYPT_E_BAD_ENCODE);
  // The placeholder is one byte for the unused-bits count plus the key size. For a 2048-bit key
  // that is 1 + 256 = 257 bytes, so the length is known without signing.
  const der::Bytes placeholder(1 + static_cast<std::size_t>(keyBytes), 0);
  const std::size_t needed =
      der::Tlv(der::kSequence,
               der::Join({toBeSigned, algorithmId, der::Tlv(der::kBitString, placeholder)}))
          .size();
  // With no buffer, or a buffer that is too small, PutEncoded is handed a zero-filled buffer of
  // the needed size, and no signature is made.
  if (pbEncoded == nullptr || *pcbEncoded < needed)
    return PutEncoded(der::Bytes(needed), pbEncoded, pcbEncoded);
  der::Bytes signature;
  if (!ProviderSignature(hProv, dwKeySpec, algorithm->hash, toBeSigned, signature)) return FALSE;
  // The leading byte of the BIT STRING gives the count of unused bits; it is zero here.
  signature.insert(signature.begin(), 0);  // no unused bits
  return PutEncoded(
      der::Tlv(der::kSequence,
               der::Join({toBeSigned, algorithmId, der::Tlv(der::kBitString, signature)})),
      pbEncoded, pcbEncoded);
}
