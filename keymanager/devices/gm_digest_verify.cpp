/*
 * Checks a signature over a caller's digest on an SKF token against the public key of the
 * certificate given at construction. Verify checks its arguments and dispatches by
 * SignatureFormOf: raw signatures go straight to _VerifyRaw, DER ones are decoded into a 128-byte
 * r/s buffer that then goes through _VerifyRaw, and every other input is decoded as PKCS#7 signed
 * data whose embedded signature is checked the same way. _VerifyRaw picks RSA or SM2 by the
 * certificate's key and calls SKF_RSAVerify or SKF_ECCVerify through the device proxy. The
 * identity kept in m_userId is read only when PKCS#7 signed attributes are hashed.
 */
#include "devices/gm_digest_verify.h"

#include "devices/device_types.h"
#include "devices/gm_digest_sign.h"
#include "devices/skf_key_records.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/digest_info.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tessmoor {

uint32_t CGMDigestVerify::Verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                 const uint8_t* sign, uint32_t signLen, const char* userId) {
  static constexpr const char* kTag = "CGMDigestVerify::Verify";
  KM_TRACE_BEGIN(kTag);
  // The certificate is checked before the arguments, so a verifier built without one fails with
  // KMR_MISSING_STATE whatever it is given.
  if (m_pVerifyCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "lpDigest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (sign == nullptr || signLen == 0) {
    KM_TRACE_ERROR(kTag, "lpSign is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Only a non-empty userId replaces m_userId, so a null or empty one keeps the identity stored by
  // an earlier call on the same object.
  if (userId != nullptr && userId[0] != '\0') m_userId = userId;
  const std::span<const uint8_t> d(digest, digestLen), s(sign, signLen);
  uint32_t rc;
  // Only raw and DER are told apart here; every other input, including bytes that fit neither
  // form, is tried as PKCS#7 and fails there if it does not decode.
  switch (SignatureFormOf(s)) {
    case SignatureForm::raw: rc = _VerifyRaw(d, digestAlg, s); break;
    case SignatureForm::der: rc = _VerifyDer(d, digestAlg, s); break;
    default: rc = _VerifyP7(d, digestAlg, s); break;
  }
  // Any result other than SAR_OK is passed on as is, whether it is a key manager code or an SKF
  // result.
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "Verify signature failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE_END(kTag);
  return SAR_OK;
}

// The key type in the certificate, not the signature length, picks the path: RSA keys go to
// _VerifyRsa with the digest algorithm, SM2 keys to _VerifyEcc, which does not use it, and any
// other key type is refused.
uint32_t CGMDigestVerify::_VerifyRaw(std::span<const uint8_t> digest, uint32_t digestAlg,
                                     std::span<const uint8_t> sign) {
  static constexpr const char* kTag = "CGMDigestVerify::_VerifyRaw";
  PublicKeyBlob blob;
  if (const KeyManagerResult rc = CertificatePublicKey(*m_pVerifyCert, blob); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_PublicKey() failed! ulRes=0x%x", rc);
    return rc;
  }
  if (blob.keyAlgorithm == KEY_ALG_RSA) return _VerifyRsa(digest, digestAlg, sign, SkfRsaPublicKey(blob));
  if (blob.keyAlgorithm == KEY_ALG_SM2) return _VerifyEcc(digest, sign, SkfEccPublicKey(blob));
  KM_TRACE_ERROR(kTag, "Certificate alg is unknown! alg=0x%x", static_cast<uint32_t>(blob.keyAlgorithm));
  return KMR_ALGORITHM_NOT_SUPPORTED;
}

uint32_t CGMDigestVerify::_VerifyRsa(std::span<const uint8_t> digest, uint32_t digestAlg,
                                     std::span<const uint8_t> sign, const RSAPUBLICKEYBLOB& key) {
  static constexpr const char* kTag = "CGMDigestVerify::_VerifyRsa";
  if (m_proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hDev == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev is NULL!");
    return KMR_MISSING_STATE;
  }
  // Only signatures of 128 or 256 bytes are taken, the modulus lengths of 1024- and 2048-bit RSA
  // keys.
  if (sign.size() != 128 && sign.size() != 256) {
    KM_TRACE_ERROR(kTag,
                   "Signature length (ulSignLen=0x%x) is wrong! The RSA signature length should be 128 or 256.",
                   static_cast<uint32_t>(sign.size()));
    return KMR_BAD_ARGUMENT;
  }
  RSAPUBLICKEYBLOB record = key;
  std::vector<uint8_t> signature(sign.begin(), sign.end());
  std::vector<uint8_t> data(digest.begin(), digest.end());
  // A signature over the bare digest or over its DigestInfo is accepted.
  ULONG rc = m_proxy->Call(&SkfEntryPoints::SKF_RSAVerify, m_hDev, &record, data.data(),
                           static_cast<ULONG>(data.size()), signature.data(), static_cast<ULONG>(signature.size()));
  // Second attempt: the DigestInfo prefix for digestAlg is put in front of the digest; for a
  // 32-byte SHA-256 digest the standard prefix adds 19 bytes, so 51 bytes go to the token. When
  // both attempts fail only the second result is reported.
  if (rc != SAR_OK) {
    const std::span<const uint8_t> prefix = DigestInfoPrefix(digestAlg);
    data.insert(data.begin(), prefix.begin(), prefix.end());
    rc = m_proxy->Call(&SkfEntryPoints::SKF_RSAVerify, m_hDev, &record, data.data(),
                       static_cast<ULONG>(data.size()), signature.data(), static_cast<ULONG>(signature.size()));
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_RSAVerify() failed! ulRes=0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestVerify::_VerifyEcc(std::span<const uint8_t> digest, std::span<const uint8_t> sign,
                                     const ECCPUBLICKEYBLOB& key) {
  static constexpr const char* kTag = "CGMDigestVerify::_VerifyEcc";
  if (m_proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hDev == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev is NULL!");
    return KMR_MISSING_STATE;
  }
  // A 64-byte r || s has each 32-byte half copied into the second half of its field, so it sits
  // right-aligned in the zeroed record; a signature exactly the size of the record is taken as the
  // record itself.
  ECCSIGNATUREBLOB record{};
  if (sign.size() == 64) {
    std::memcpy(record.r + 32, sign.data(), 32);
    std::memcpy(record.s + 32, sign.data() + 32, 32);
  } else if (sign.size() == sizeof record) {
    std::memcpy(&record, sign.data(), sizeof record);
  } else {
    KM_TRACE_ERROR(kTag, "Signature length (dwSignLen=0x%x) is wrong!", static_cast<uint32_t>(sign.size()));
    return KMR_BAD_ARGUMENT;
  }
  ECCPUBLICKEYBLOB publicKey = key;
  std::vector<uint8_t> data(digest.begin(), digest.end());
  const ULONG rc = m_proxy->Call(&SkfEntryPoints::SKF_ECCVerify, m_hDev, &publicKey, data.data(),
                                 static_cast<ULONG>(data.size()), &record);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ECCVerify() failed! ulRes=0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

// The DER SEQUENCE is parsed into r and s, which are laid at offsets 0 and 64 of a zeroed 128-byte
// buffer; with an SM2 key that length makes _VerifyEcc take it as a whole record.
uint32_t CGMDigestVerify::_VerifyDer(std::span<const uint8_t> digest, uint32_t digestAlg,
                                     std::span<const uint8_t> sign) {
  static constexpr const char* kTag = "CGMDigestVerify::_VerifyDer";
  Sm2SignatureBlob blob;
  if (const KeyManagerResult rc = COpenSSLASN1::d2i_SM2Signature(sign, blob); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "COpenSSLASN1::d2i_SM2Signature() failed! ulRes=0x%x", rc);
    return rc;
  }
  std::array<uint8_t, 128> record{};
  std::copy(blob.r.begin(), blob.r.end(), record.begin());
  std::copy(blob.s.begin(), blob.s.end(), record.begin() + 64);
  const uint32_t rc = _VerifyRaw(digest, digestAlg, record);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_VerifyRaw() failed! ulRes = 0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestVerify::_VerifyP7(std::span<const uint8_t> digest, uint32_t digestAlg,
                                    std::span<const uint8_t> signedData) {
  static constexpr const char* kTag = "CGMDigestVerify::_VerifyP7";
  COpenSSLPKCS7 p7;
  if (const KeyManagerResult rc = p7.decode(signedData.data(), static_cast<uint32_t>(signedData.size()));
      rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->decode() failed! ulRes=0x%x", rc);
    return rc;
  }
  // The signer's signature is copied into a buffer of kPkcs7SignatureRequest bytes, and
  // signatureLen comes back as its real length.
  std::array<uint8_t, kPkcs7SignatureRequest> signature{};
  uint32_t signatureLen = signature.size();
  if (const KeyManagerResult rc = p7.get_signature(signature.data(), &signatureLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->get_signature() failed! ulRes=0x%x", rc);
    return rc;
  }
  std::vector<uint8_t> value(digest.begin(), digest.end());
  uint32_t attrLen = 0;
  // The size query tells whether signed attributes exist: either a success or a nonzero length
  // counts. With them the signature covers the attributes, so their message digest must first
  // equal the caller's digest byte for byte, else KMR_P11_SIGNATURE_INVALID.
  const KeyManagerResult hasAttributes = p7.get_auth_attr(nullptr, &attrLen);
  if (hasAttributes == KMR_SUCCESS || attrLen > 0) {
    std::array<uint8_t, 256> messageDigest{};
    uint32_t messageDigestLen = messageDigest.size();
    if (p7.get_message_digest(messageDigest.data(), &messageDigestLen) != KMR_SUCCESS ||
        messageDigestLen != digest.size() ||
        !std::equal(digest.begin(), digest.end(), messageDigest.begin())) {
      return KMR_P11_SIGNATURE_INVALID;
    }
    // The second call may report fewer bytes than the first, and the buffer is cut to that.
    // HashSignedAttributes then leaves in value the token's hash of these attributes, for SM3
    // taken over the Z value of m_pVerifyCert's key and m_userId.
    std::vector<uint8_t> attributes(attrLen);
    if (const KeyManagerResult rc = p7.get_auth_attr(attributes.data(), &attrLen); rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pSignedP7->get_auth_attr() failed! ulRes=0x%x", rc);
      return rc;
    }
    attributes.resize(std::min<size_t>(attrLen, attributes.size()));
    if (const KeyManagerResult rc = HashSignedAttributes(m_proxy, m_hDev, kTag, digestAlg, m_pVerifyCert,
                                                         m_userId, attributes, value);
        rc != KMR_SUCCESS) {
      return rc;
    }
  }
  const std::span<const uint8_t> s(signature.data(), signatureLen);
  uint32_t rc;
  // The embedded signature is told apart by length, not by SignatureFormOf alone: 64, 128 or 256
  // bytes are raw, and any other length is verified as DER only if it has that form.
  if (signatureLen == 64 || signatureLen == 128 || signatureLen == 256) {
    rc = _VerifyRaw(value, digestAlg, s);
  } else if (SignatureFormOf(s) == SignatureForm::der) {
    rc = _VerifyDer(value, digestAlg, s);
  } else {
    KM_TRACE_ERROR(kTag, "Signature length in P7 is wrong! ulRawSignatureLen=0x%x", signatureLen);
    return KMR_BAD_ARGUMENT;
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_VerifyRaw()/_VerifyDer() failed! ulRes = 0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

}  // namespace tessmoor
