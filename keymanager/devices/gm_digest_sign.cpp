/*
 * Signs a digest with a container's key on an SKF token and returns the result raw, as a DER SM2
 * signature, behind a DigestInfo prefix, or wrapped in PKCS#7 signed data. Sign checks the handles
 * and arguments, records the content stream and user id, settles the output length through
 * CheckOutLength, then dispatches on the signature type. The DER, prefixed and PKCS#7 forms all
 * end in _SignRaw, which makes the one token call. _SignP7 builds the signed data in a fixed
 * order: signer, optional certificate, optional content, optional signed attributes hashed on the
 * token, then the signature and its encoding. P7Request, _AddContentToP7 and the attribute hash
 * read the content and user id that Sign stores, so Sign must set them before these run.
 */
#include "devices/gm_digest_sign.h"

#include "devices/p7_signing.h"

#include "devices/gm_msg_hash.h"
#include "devices/length_rule.h"
#include "devices/skf_key_records.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/digest_info.h"
#include "foundation/crypto/openssl_asn1.h"
#include "devices/device_types.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessmoor {
namespace {

// Size of the SKF ECC signature record, which is copied whole as the raw SM2 output.
constexpr uint32_t kEccSignatureLength = sizeof(ECCSIGNATUREBLOB);  // 128
// Room for the signer's signature inside _SignP7 before it is encoded.
constexpr uint32_t kP7SignatureBuffer = 512;
// Capacity offered for the hash of the signed attributes; the result is cut to the length the
// token reports.
constexpr uint32_t kMaxAttributeDigest = 64;

// The texts of the signature outputs: Sign and _SignP7 log the length asked;
// the raw and DER forms ask a fixed length without a line.
constexpr LengthLog SignLengthLog(const char* tag) {
  return {tag, "Return the requested length: 0x%x", "Buffer is too small! The requested length: 0x%x"};
}
constexpr LengthLog FixedLengthLog(const char* tag) {
  return {tag, nullptr, "Buffer is too small! Requested length: 0x%x"};
}

}  // namespace

// For SM3 the signer certificate must hold an SM2 key, which is passed with the user id to
// HashOnToken; other digest algorithms pass no key. On success digest holds exactly the hash and
// replaces what it held before.
KeyManagerResult HashSignedAttributes(const CGMDeviceProxy* proxy, DEVHANDLE device, const char* tag,
                                      uint32_t digestAlg, const CX509Certificate* cert,
                                      const std::string& userId, std::span<const uint8_t> attributes,
                                      std::vector<uint8_t>& digest) {
  ECCPUBLICKEYBLOB key{};
  const ECCPUBLICKEYBLOB* keyArg = nullptr;
  if (digestAlg == ALG_DIGEST_SM3) {
    if (cert == nullptr) {
      KM_TRACE_ERROR(tag, "m_pSignCert is NULL!");
      return KMR_INVALID_DATA;
    }
    PublicKeyBlob blob;
    const KeyManagerResult rc = CertificatePublicKey(*cert, blob);
    if (rc != KMR_SUCCESS || blob.keyAlgorithm != KEY_ALG_SM2) {
      KM_TRACE_ERROR(tag, "m_pVerifyCert->get_PublicKey() failed! ulRes=0x%x, blobPubKey.alg = 0x%x", rc,
                     static_cast<uint32_t>(blob.keyAlgorithm));
      return KMR_INVALID_DATA;
    }
    key = SkfEccPublicKey(blob);
    keyArg = &key;
  }
  // The buffer is refilled with 64 zero bytes, so on failure it keeps that size rather than its
  // old contents.
  digest.assign(kMaxAttributeDigest, 0);
  uint32_t length = kMaxAttributeDigest;
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(userId.data()), userId.size());
  const KeyManagerResult rc =
      HashOnToken(proxy, device, digestAlg, keyArg, id, attributes, digest.data(), &length);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "Hash with authAttrs data failed! ulRes = 0x%x", rc);
    return rc;
  }
  digest.resize(length);
  return KMR_SUCCESS;
}

uint32_t CGMDigestSign::P7Request(uint32_t flags) const {
  // Example: a certificate included and 1000 bytes of attached content ask for 8192 + 1000 = 9192
  // bytes; with neither flag set the request is 4096.
  uint32_t needed = (flags & VELK_SIGN_INCLUDE_CERT) != 0 ? 8192 : 4096;
  if ((flags & VELK_SIGNATTACH_MSG) != 0) needed += m_contentLen;
  return needed;
}

uint32_t CGMDigestSign::Sign(uint32_t asymAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                             uint32_t signType, uint32_t flags, IStream* content, uint32_t contentLen,
                             const char* userId, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMDigestSign::Sign";
  KM_TRACE_BEGIN(kTag);
  if (m_proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hDev == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hCon == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hCon is NULL!");
    return KMR_MISSING_STATE;
  }
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "lpDigest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulSignLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The content is taken first, so that the length asked for an attached
  // P7 counts it.
  if (content != nullptr && contentLen != 0) {
    m_content = velk::ComPtr<IStream>::Retain(content);
    m_contentLen = contentLen;
  } else {
    m_content.reset();
    m_contentLen = 0;
  }
  // A null or empty user id keeps the one stored by an earlier call.
  if (userId != nullptr && userId[0] != '\0') m_userId = userId;

  // Every form other than P7 asks for kGmSignatureRequest, whatever the algorithm.
  const uint32_t needed = signType == GM_SIGN_P7 ? P7Request(flags) : kGmSignatureRequest;
  // When CheckOutLength gives an answer, as its log texts show for a length query or a short
  // buffer, that answer is returned before any signing.
  if (const auto answered = CheckOutLength(SignLengthLog(kTag), needed, out, outLen)) return *answered;

  const std::span<const uint8_t> d(digest, digestLen);
  uint32_t rc;
  switch (signType) {
    case GM_SIGN_RAW: rc = _SignRaw(asymAlg, d, out, outLen); break;
    case GM_SIGN_DER: rc = _SignDer(asymAlg, d, out, outLen); break;
    case GM_SIGN_P1: rc = _SignP1(asymAlg, d, digestAlg, out, outLen); break;
    case GM_SIGN_P7: rc = _SignP7(asymAlg, d, digestAlg, flags, out, outLen); break;
    default:
      KM_TRACE_ERROR(kTag, "Signature type is unknown! ulSignType = 0x%x", signType);
      return KMR_INVALID_DATA;
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "Sign data failed! ulRes=0x%x", rc);
    // The code from the form's function is passed on unchanged.
    return rc;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

uint32_t CGMDigestSign::_SignRaw(uint32_t asymAlg, std::span<const uint8_t> data, uint8_t* out,
                                 uint32_t* outLen) {
  static constexpr const char* kTag = "CGMDigestSign::_SignRaw";
  KM_TRACE_BEGIN(kTag);
  // The length is checked again here because _SignDer and _SignP1 call this directly with their
  // own buffers.
  if (const auto answered = CheckOutLength(FixedLengthLog(kTag), kGmSignatureRequest, out, outLen)) {
    return *answered;
  }
  // SKF prototypes take their input as writable bytes they only read.
  BYTE* input = const_cast<BYTE*>(data.data());
  ULONG rc;
  if (asymAlg == SGD_RSA) {
    // RSA: the token is offered the caller's capacity, and *outLen is written only on success.
    ULONG length = *outLen;
    rc = m_proxy->Call(&SkfEntryPoints::SKF_RSASignData, m_hCon, input, static_cast<ULONG>(data.size()), out,
                       &length);
    if (rc == SAR_OK) *outLen = length;
  } else if (asymAlg == SGD_SM2_1) {
    ECCSIGNATUREBLOB record{};
    // SM2: the token fills an ECCSIGNATUREBLOB, and on success the record is copied whole into
    // out.
    rc = m_proxy->Call(&SkfEntryPoints::SKF_ECCSignData, m_hCon, input, static_cast<ULONG>(data.size()),
                       &record);
    if (rc == SAR_OK) {
      std::memcpy(out, &record, kEccSignatureLength);
      *outLen = kEccSignatureLength;
    }
  } else {
    KM_TRACE_ERROR(kTag, "GM asymm alg ID is unknown! ulAsymmALg=0x%x", asymAlg);
    // Any algorithm other than RSA or SM2 is refused before a token call is made.
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_RSASignData() or SKF_ECCSignData() failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE_END(kTag);
  return SAR_OK;
}

uint32_t CGMDigestSign::_SignDer(uint32_t asymAlg, std::span<const uint8_t> data, uint8_t* out,
                                 uint32_t* outLen) {
  static constexpr const char* kTag = "CGMDigestSign::_SignDer";
  KM_TRACE_BEGIN(kTag);
  if (asymAlg != SGD_SM2_1) {
    KM_TRACE_ERROR(kTag, "This function only supports SM2 signature! ulAsymmALg = 0x%x", asymAlg);
    return KMR_BAD_ARGUMENT;
  }
  // The DER output has its own requested length, separate from the raw one.
  if (const auto answered = CheckOutLength(FixedLengthLog(kTag), kGmDerSignatureRequest, out, outLen)) {
    return *answered;
  }
  std::array<uint8_t, kGmSignatureRequest> raw{};
  uint32_t rawLen = raw.size();
  if (const uint32_t rc = _SignRaw(asymAlg, data, raw.data(), &rawLen); rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_SignRaw() failed! ulRes = 0x%x", rc);
    return rc;
  }
  // The SKF ECC signature record holds r in its first 64 bytes and s in the next 64, which the
  // copies below follow.
  Sm2SignatureBlob blob;
  blob.bitLength = 256;
  std::copy_n(raw.begin(), 64, blob.r.begin());
  std::copy_n(raw.begin() + 64, 64, blob.s.begin());
  std::vector<uint8_t> der;
  if (const KeyManagerResult rc = COpenSSLASN1::i2d_SM2Signature(blob, der); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "COpenSSLASN1::i2d_SM2Signature() failed! ulRes=0x%x", rc);
    return rc;
  }
  // out was checked against kGmDerSignatureRequest above.
  std::copy(der.begin(), der.end(), out);
  *outLen = static_cast<uint32_t>(der.size());
  KM_TRACE_END(kTag);
  return SAR_OK;
}

uint32_t CGMDigestSign::_SignP1(uint32_t asymAlg, std::span<const uint8_t> digest, uint32_t digestAlg,
                                uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMDigestSign::_SignP1";
  KM_TRACE_BEGIN(kTag);
  // The DigestInfo prefix for digestAlg goes in front of the digest, and the joined value is
  // signed raw.
  const std::span<const uint8_t> prefix = DigestInfoPrefix(digestAlg);
  std::vector<uint8_t> value(prefix.begin(), prefix.end());
  value.insert(value.end(), digest.begin(), digest.end());
  const uint32_t rc = _SignRaw(asymAlg, value, out, outLen);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_SignRaw() failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE_END(kTag);
  return SAR_OK;
}

uint32_t CGMDigestSign::_GetSignCertData(std::vector<uint8_t>& der) {
  static constexpr const char* kTag = "CGMDigestSign::_GetSignCertData";
  // A signer certificate with a context is used as it is, without reading the token.
  if (m_pSignCert != nullptr && m_pSignCert->get_CertContext() != nullptr) {
    // The container's signing certificate, given with the signer.
    uint32_t size = 0;
    const uint8_t* encoded = velk_cert_encoded(m_pSignCert->get_CertContext(), &size);
    der.assign(encoded, encoded + size);
    return SAR_OK;
  }
  // Otherwise the certificate is exported from the container, which needs both the proxy and the
  // container handle.
  if (m_proxy == nullptr || m_hCon == nullptr) return KMR_MISSING_STATE;
  const uint32_t rc = ExportContainerCertificate(*m_proxy, m_hCon, true, der);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() failed! rv = 0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestSign::_AddSignerToP7(COpenSSLPKCS7& p7, uint32_t digestAlg) {
  static constexpr const char* kTag = "CGMDigestSign::_AddSignerToP7";
  std::vector<uint8_t> cert;
  // The certificate is fetched again each time a signer or certificate is added.
  if (const uint32_t rc = _GetSignCertData(cert); rc != SAR_OK) return rc;
  if (const KeyManagerResult rc = p7.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), digestAlg);
      rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "add_signer() failed! rv=0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestSign::_AddCertToP7(COpenSSLPKCS7& p7) {
  static constexpr const char* kTag = "CGMDigestSign::_AddCertToP7";
  std::vector<uint8_t> cert;
  if (const uint32_t rc = _GetSignCertData(cert); rc != SAR_OK) return rc;
  if (const KeyManagerResult rc = p7.add_cert(cert.data(), static_cast<uint32_t>(cert.size()));
      rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "add_cert() failed! rv=0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestSign::_AddContentToP7(COpenSSLPKCS7& p7) {
  static constexpr const char* kTag = "CGMDigestSign::_AddContentToP7";
  // Attached content needs the stream that Sign recorded.
  if (!m_content || m_contentLen == 0) {
    KM_TRACE_ERROR(kTag, "m_pPlainTextStream is NULL!");
    return KMR_MISSING_STATE;
  }
  LARGE_INTEGER start{};
  std::vector<uint8_t> data(m_contentLen);
  ULONG read = 0;
  // The stream is rewound first, since its position may be anywhere; a read that yields fewer than
  // m_contentLen bytes fails.
  HRESULT hr = m_content->Seek(start, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = m_content->Read(data.data(), m_contentLen, &read);
  if (FAILED(hr) || read != m_contentLen) {
    KM_TRACE_ERROR(kTag, "Read plain text from memory stream failed! rv = 0x%x", static_cast<uint32_t>(hr));
    return KMR_FAILED;
  }
  if (const KeyManagerResult rc = p7.add_content(data.data(), m_contentLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "add_content() failed! rv=0x%x", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CGMDigestSign::_SignP7(uint32_t asymAlg, std::span<const uint8_t> digest, uint32_t digestAlg,
                                uint32_t flags, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMDigestSign::_SignP7";
  KM_TRACE_BEGIN(kTag);
  // The P7 length is recomputed from the flags, so it counts attached content as Sign's check did.
  if (const auto answered = CheckOutLength(SignLengthLog(kTag), P7Request(flags), out, outLen)) return *answered;
  COpenSSLPKCS7 p7;
  if (const KeyManagerResult rc = p7.create(); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->create() failed! ulRes = 0x%x", rc);
    return rc;
  }
  if (const uint32_t rc = _AddSignerToP7(p7, digestAlg); rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_AddSignerToP7() failed! ulRes = 0x%x", rc);
    return rc;
  }
  if ((flags & VELK_SIGN_INCLUDE_CERT) != 0) {
    if (const uint32_t rc = _AddCertToP7(p7); rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "_AddCertToP7() failed! ulRes = 0x%x", rc);
      return rc;
    }
  }
  if ((flags & VELK_SIGNATTACH_MSG) != 0) {
    if (const uint32_t rc = _AddContentToP7(p7); rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "_AddContentToP7() failed! ulRes = 0x%x", rc);
      return rc;
    }
  }

  // Without the signing-time flag the signature covers the given digest directly. With it,
  // AddSignedAttributes encodes the attributes into p7, and the signature covers their hash, which
  // replaces value.
  std::vector<uint8_t> value(digest.begin(), digest.end());
  if ((flags & VELK_SIGN_ADD_SIGNING_TIME) != 0) {
    std::vector<uint8_t> attributes;
    if (const KeyManagerResult rc = AddSignedAttributes(kTag, p7, digest, attributes); rc != KMR_SUCCESS) return rc;
    if (const KeyManagerResult rc = HashSignedAttributes(m_proxy, m_hDev, kTag, digestAlg, m_pSignCert,
                                                         m_userId, attributes, value);
        rc != KMR_SUCCESS) {
      return rc;
    }
  }

  std::array<uint8_t, kP7SignatureBuffer> signature{};
  uint32_t signatureLen = signature.size();
  // SM2 signers get a DER signature; any other algorithm gets the DigestInfo-prefixed form, with
  // digestAlg choosing the prefix.
  const uint32_t rc = asymAlg == SGD_SM2_1
                          ? _SignDer(asymAlg, value, signature.data(), &signatureLen)
                          : _SignP1(asymAlg, value, digestAlg, signature.data(), &signatureLen);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "_SignP1() failed! ulRes = 0x%x", rc);
    return rc;
  }
  // EncodeSignedData takes p7 and the signer's signature and writes the encoded result through out
  // and outLen.
  if (const KeyManagerResult res = EncodeSignedData(kTag, p7, std::span(signature.data(), signatureLen), out, outLen);
      res != KMR_SUCCESS) {
    return res;
  }
  KM_TRACE_END(kTag);
  return SAR_OK;
}

}  // namespace tessmoor
