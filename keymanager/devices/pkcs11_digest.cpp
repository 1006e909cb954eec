/*
 * Digests, signs and verifies on a PKCS#11 token through the proxy, on a session handle each
 * object already holds. CPKCS11MsgHash drives C_DigestInit, C_DigestUpdate and C_DigestFinal.
 * CPKCS11DigestSign turns a caller's digest into a raw, a P1 (DigestInfo-prefixed) or a P7
 * signature with its private key handle; the P7 path builds a COpenSSLPKCS7 and, when signing time
 * is asked for, hashes the signed attributes on the token and signs that hash instead.
 * CPKCS11DigestVerify makes a temporary public key object from its certificate, checks a P1 or P7
 * signature with it, then destroys it. Token return codes become results through ConvertP11Error.
 */
#include "devices/length_rule.h"
#include "devices/pkcs11_digest.h"

#include "devices/device_types.h"
#include "devices/p11_error.h"
#include "devices/p7_signing.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/digest_info.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessmoor {
namespace {

// The output room Sign asks for on the raw and P1 paths: 256 bytes is the size of a signature made
// with a 2048-bit RSA key.
constexpr uint32_t kSignatureRequest = 256;
// Room for any digest DigestMechanism maps: MD5 gives 16 bytes, SHA-1 gives 20 and SHA-256 gives
// 32.
constexpr uint32_t kHashRequest = 64;
// Scratch room for the inner P1 signature in _SignP7; it is at least the 256 bytes _SignP1
// demands, so that check passes.
constexpr size_t kMaxSignature = 512;

// CKM_RSA_PKCS pads and signs the given bytes as they are, without hashing them. Callers must
// therefore pass a DigestInfo themselves when a P1 signature is wanted.
CK_MECHANISM RsaPkcs() { return CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}; }

// The token's mechanism of a digest flag; 0 for one it has none for.
CK_MECHANISM_TYPE DigestMechanism(uint32_t digestAlg) {
  // Any other flag gives 0, which Init answers with KMR_ALGORITHM_NOT_SUPPORTED.
  switch (digestAlg) {
    case ALG_DIGEST_MD5: return CKM_MD5;
    case ALG_DIGEST_SHA1: return CKM_SHA_1;
    case ALG_DIGEST_SHA256: return CKM_SHA256;
    default: return 0;
  }
}

// The digest of `data` by the token, on the session.
KeyManagerResult HashOnToken(const CPKCS11Proxy* proxy, CK_SESSION_HANDLE session, const char* tag,
                             uint32_t digestAlg, std::span<const uint8_t> data, std::vector<uint8_t>& digest) {
  // A temporary digest object on the caller's session. On an error, its destructor ends the digest
  // it started, so the session can take the sign or verify operation that follows.
  CPKCS11MsgHash hash(proxy, session);
  std::array<uint8_t, kHashRequest> out{};
  uint32_t outLen = out.size();
  // Init of this class ignores every argument but the algorithm.
  KeyManagerResult rc = hash.Init(digestAlg, {}, 0, nullptr);
  if (rc == KMR_SUCCESS) rc = hash.Update(data, true);
  if (rc == KMR_SUCCESS) rc = hash.Final({}, out.data(), &outLen);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "Hash with authAttrs data failed! rv = 0x%x", rc);
    return rc;
  }
  // The min keeps a reported length larger than the buffer from reading past it. For SHA-256, 32
  // bytes are kept.
  digest.assign(out.begin(), out.begin() + std::min<size_t>(outLen, out.size()));
  return KMR_SUCCESS;
}

// DigestInfo header and digest, as a P1 signature covers them.
KeyManagerResult PrefixedDigest(const char* tag, const char* line, std::span<const uint8_t> digest,
                                uint32_t digestAlg, std::vector<uint8_t>& out) {
  // An empty header means the algorithm has no DigestInfo form here. `line` is a format string
  // that receives digestAlg.
  const std::span<const uint8_t> prefix = DigestInfoPrefix(digestAlg);
  if (prefix.empty()) {
    KM_TRACE_ERROR(tag, line, digestAlg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // The header comes first, then the digest. For SHA-256, the standard 19-byte header plus the
  // 32-byte digest gives 51 bytes to sign.
  out.assign(prefix.begin(), prefix.end());
  out.insert(out.end(), digest.begin(), digest.end());
  return KMR_SUCCESS;
}

}  // namespace

// ---- the token's digest -----------------------------------------------------

CPKCS11MsgHash::~CPKCS11MsgHash() {
  // The object does nothing without a proxy or session. Otherwise it closes any digest still
  // active on the session, one left open by a failed Update or by an unanswered size query, so the
  // session can start a new operation. The result is ignored, including when Final already ended
  // the digest.
  if (m_pPkcs11Proxy == nullptr || m_hSession == 0) return;
  std::array<CK_BYTE, kHashRequest> sink{};
  CK_ULONG length = sink.size();
  m_pPkcs11Proxy->Call(&CK_FUNCTION_LIST::C_DigestFinal, m_hSession, sink.data(), &length);
}

// The key, length and stream parameters are not used.
KeyManagerResult CPKCS11MsgHash::Init(uint32_t alg, std::span<const uint8_t>, uint32_t, IStream*) {
  static constexpr const char* kTag = "CPKCS11MsgHash::Init";
  if (m_pPkcs11Proxy == nullptr || m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_pPkcs11Proxy or m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  const CK_MECHANISM_TYPE type = DigestMechanism(alg);
  if (type == 0) {
    KM_TRACE_ERROR(kTag, "Hash alg is not supported!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  CK_MECHANISM mechanism{type, nullptr, 0};
  // The digest starts on the shared session, so no other digest may be active on that session at
  // the same time.
  const CK_RV rv = m_pPkcs11Proxy->Call(&CK_FUNCTION_LIST::C_DigestInit, m_hSession, &mechanism);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_DigestInit() failed! rv = 0x%lx", rv);
    return ConvertP11Error(rv);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11MsgHash::Update(std::span<const uint8_t> data, bool) {
  static constexpr const char* kTag = "CPKCS11MsgHash::Update";
  if (m_pPkcs11Proxy == nullptr || m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_pPkcs11Proxy or m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  // The do-while makes at least one call, so empty data still sends one C_DigestUpdate of length
  // 0. Larger data goes in pieces of at most kP11DigestPiece bytes.
  size_t pos = 0;
  do {
    // pos never passes data.size(), so the subtraction cannot wrap.
    const size_t n = std::min<size_t>(kP11DigestPiece, data.size() - pos);
    const CK_RV rv = m_pPkcs11Proxy->Call(&CK_FUNCTION_LIST::C_DigestUpdate, m_hSession,
                                          const_cast<CK_BYTE_PTR>(data.data() + pos), CK_ULONG{n});
    if (rv != CKR_OK) {
      KM_TRACE_ERROR(kTag, "C_DigestUpdate() failed! ulRes=0x%lx", rv);
      return ConvertP11Error(rv);
    }
    pos += n;
  } while (pos < data.size());
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11MsgHash::Final(std::span<const uint8_t>, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CPKCS11MsgHash::Final";
  if (m_pPkcs11Proxy == nullptr || m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_pPkcs11Proxy or m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_MISSING_STATE;
  }
  // The length is checked before C_DigestFinal. When CheckOutLength gives an answer, the digest
  // stays open for a later Final with room.
  if (const auto answered = CheckOutLength({}, kHashRequest, out, outLen)) return *answered;
  // The token writes into local room of kHashRequest bytes. Only the length it reports, clamped to
  // that room, is copied out.
  std::array<CK_BYTE, kHashRequest> digest{};
  CK_ULONG length = digest.size();
  const CK_RV rv = m_pPkcs11Proxy->Call(&CK_FUNCTION_LIST::C_DigestFinal, m_hSession, digest.data(), &length);
  if (rv != CKR_OK) return ConvertP11Error(rv);
  length = std::min<CK_ULONG>(length, digest.size());
  std::memcpy(out, digest.data(), length);
  *outLen = static_cast<uint32_t>(length);
  return KMR_SUCCESS;
}

// ---- signing -----------------------------------------------------------------

KeyManagerResult CPKCS11DigestSign::CheckKey(const char* tag) const {
  // Shared by the three signing paths: the proxy, the session and the private key handle must all
  // be set.
  if (m_pP11Proxy == nullptr || m_hSession == 0) {
    KM_TRACE_ERROR(tag, "m_pP11Proxy or m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hSignPriKey == 0) {
    KM_TRACE_ERROR(tag, "m_hSignPriKey is NULL!");
    return KMR_MISSING_STATE;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestSign::Sign(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                         uint32_t signType, uint32_t flags, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CPKCS11DigestSign::Sign";
  KM_TRACE_BEGIN(kTag);
  if (m_pP11Proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pP11Proxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  // A zero-length digest is refused in the same way as a null one.
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "lpDigest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulSignLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // P7 output gets 8192 bytes with the certificate and 4096 without it; raw and P1 get 256. The
  // caller's buffer must be at least this large even when the real signature is shorter, and the
  // real length is written back.
  const uint32_t needed =
      signType == P11_SIGN_P7 ? ((flags & VELK_SIGN_INCLUDE_CERT) != 0 ? 8192u : 4096u) : kSignatureRequest;
  if (const auto answered = CheckOutLength(
          {kTag, "Return the requested length: 0x%x", "Buffer is too small! The requested length: 0x%x"}, needed,
          out, outLen)) {
    return *answered;
  }
  // Each path runs its own checks again with 256 bytes. Because `needed` is always at least 256,
  // those checks pass once this one has.
  const std::span<const uint8_t> value(digest, digestLen);
  KeyManagerResult rc;
  switch (signType) {
    case P11_SIGN_RAW: rc = _SignRaw(value, out, outLen); break;
    case P11_SIGN_P1: rc = _SignP1(value, digestAlg, out, outLen); break;
    case P11_SIGN_P7: rc = _SignP7(value, digestAlg, flags, out, outLen); break;
    // An unknown type is only reported after the buffer check, so a size query for it does not
    // fail.
    default:
      KM_TRACE_ERROR(kTag, "Signature type is unknown! ulSignType = 0x%x", signType);
      return KMR_INVALID_DATA;
  }
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Sign data failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestSign::_SignRaw(std::span<const uint8_t> data, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_SignRaw";
  if (const KeyManagerResult rc = CheckKey(kTag); rc != KMR_SUCCESS) return rc;
  if (const auto answered = CheckOutLength({}, kSignatureRequest, out, outLen)) return *answered;
  CK_MECHANISM mechanism = RsaPkcs();
  CK_RV rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_SignInit, m_hSession, &mechanism, m_hSignPriKey);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_SignInit() failed! rv = 0x%lx", rv);
    return ConvertP11Error(rv);
  }
  // length starts as the caller's room, so the token knows how much it may write. The reported
  // length is then clamped to that room.
  CK_ULONG length = *outLen;
  rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_Sign, m_hSession, const_cast<CK_BYTE_PTR>(data.data()),
                         CK_ULONG{data.size()}, out, &length);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_Sign() failed! rv = 0x%lx", rv);
    return ConvertP11Error(rv);
  }
  *outLen = static_cast<uint32_t>(std::min<CK_ULONG>(length, *outLen));
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestSign::_SignP1(std::span<const uint8_t> digest, uint32_t digestAlg, uint8_t* out,
                                            uint32_t* outLen) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_SignP1";
  if (const KeyManagerResult rc = CheckKey(kTag); rc != KMR_SUCCESS) return rc;
  if (const auto answered = CheckOutLength({}, kSignatureRequest, out, outLen)) return *answered;
  // The digest is not checked against the algorithm's length. Only the header is added in front of
  // it.
  std::vector<uint8_t> prefixed;
  if (const KeyManagerResult rc = PrefixedDigest(kTag, "Hash alg is wrong! ulDigestAlg=0x%x", digest, digestAlg, prefixed);
      rc != KMR_SUCCESS) {
    return rc;
  }
  // The DigestInfo is signed as raw bytes by CKM_RSA_PKCS, which produces a PKCS#1 v1.5 signature.
  if (const KeyManagerResult rc = _SignRaw(prefixed, out, outLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_SignRaw() failed! rv = 0x%x", rc);
    return rc;
  }
  return KMR_SUCCESS;
}

// The certificate's DER comes from the handle in two calls. The first, with a null pointer, asks
// for the length; the second fills a buffer of that size.
KeyManagerResult CPKCS11DigestSign::_GetSignCertData(std::vector<uint8_t>& der) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_GetSignCertData";
  if (m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_hSession is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hSignCert == 0) {
    KM_TRACE_ERROR(kTag, "m_hSignCert is NULL!");
    return KMR_MISSING_STATE;
  }
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  CK_RV rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, m_hSession, m_hSignCert, &value, CK_ULONG{1});
  // A zero or unavailable length is treated as a failure, so no empty buffer is ever filled.
  if (rv == CKR_OK && (value.ulValueLen == 0 || value.ulValueLen == CK_UNAVAILABLE_INFORMATION)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv == CKR_OK) {
    der.assign(value.ulValueLen, 0);
    value.pValue = der.data();
    rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, m_hSession, m_hSignCert, &value, CK_ULONG{1});
  }
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GetAttributeValue() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  // The second call may report fewer bytes than the first one did.
  der.resize(std::min<size_t>(value.ulValueLen, der.size()));
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestSign::_AddSignerToP7(COpenSSLPKCS7& p7, uint32_t digestAlg) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_AddSignerToP7";
  std::vector<uint8_t> der;
  if (const KeyManagerResult rc = _GetSignCertData(der); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_GetSignCertData() failed! ulRes=0x%x", rc);
    return rc;
  }
  // The signer is entered from the signing certificate and the digest algorithm. The signature
  // value itself is only added by EncodeSignedData at the end of _SignP7.
  return p7.add_signer(der.data(), static_cast<uint32_t>(der.size()), digestAlg);
}

// Reads the same certificate again and puts it into the certificates of the SignedData.
KeyManagerResult CPKCS11DigestSign::_AddCertToP7(COpenSSLPKCS7& p7) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_AddCertToP7";
  std::vector<uint8_t> der;
  if (const KeyManagerResult rc = _GetSignCertData(der); rc != KMR_SUCCESS) return rc;
  if (const KeyManagerResult rc = p7.add_cert(der.data(), static_cast<uint32_t>(der.size())); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "add_cert() failed! rv=0x%x", rc);
    return rc;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestSign::_SignP7(std::span<const uint8_t> digest, uint32_t digestAlg, uint32_t flags,
                                            uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CPKCS11DigestSign::_SignP7";
  if (const KeyManagerResult rc = CheckKey(kTag); rc != KMR_SUCCESS) return rc;
  // The same check _SignP1 makes later, done here before any P7 work is started.
  if (DigestInfoPrefix(digestAlg).empty()) {
    KM_TRACE_ERROR(kTag, "Hash alg is wrong! ulDigestAlg=0x%x", digestAlg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // This object has only a digest and no plaintext, so an attached-message signature is refused.
  if ((flags & VELK_SIGNATTACH_MSG) != 0) {
    KM_TRACE_ERROR(kTag, "m_pPlainTextStream is NULL!");
    return KMR_MISSING_STATE;
  }
  COpenSSLPKCS7 p7;
  if (const KeyManagerResult rc = p7.create(); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->create() failed! rv = 0x%x", rc);
    return rc;
  }
  if (const KeyManagerResult rc = _AddSignerToP7(p7, digestAlg); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_AddSignerToP7() failed! rv = 0x%x", rc);
    return rc;
  }
  if ((flags & VELK_SIGN_INCLUDE_CERT) != 0) {
    if (const KeyManagerResult rc = _AddCertToP7(p7); rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_AddCertToP7() failed! rv = 0x%x", rc);
      return rc;
    }
  }
  // Without signing time, the caller's digest is signed directly. With it, the bytes
  // AddSignedAttributes returns in `attributes` are hashed on the token with the same algorithm,
  // and that hash replaces `value`, so the signature covers the attributes.
  std::vector<uint8_t> value(digest.begin(), digest.end());
  if ((flags & VELK_SIGN_ADD_SIGNING_TIME) != 0) {
    std::vector<uint8_t> attributes;
    KeyManagerResult rc = AddSignedAttributes(kTag, p7, digest, attributes);
    if (rc != KMR_SUCCESS) return rc;
    if (rc = HashOnToken(m_pP11Proxy, m_hSession, kTag, digestAlg, attributes, value); rc != KMR_SUCCESS) return rc;
  }
  // signatureLen starts as the full 512 and ends as the signature's real length.
  std::array<uint8_t, kMaxSignature> signature{};
  uint32_t signatureLen = signature.size();
  if (const KeyManagerResult rc = _SignP1(value, digestAlg, signature.data(), &signatureLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_SignP1() failed! rv = 0x%x", rc);
    return rc;
  }
  // Writes the SignedData, with the signature, to the caller's buffer under its outLen.
  return EncodeSignedData(kTag, p7, std::span(signature.data(), signatureLen), out, outLen);
}

// ---- verification ----------------------------------------------------------

KeyManagerResult CPKCS11DigestVerify::Verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                             const uint8_t* signature, uint32_t signatureLen) {
  static constexpr const char* kTag = "CPKCS11DigestVerify::Verify";
  KM_TRACE_BEGIN(kTag);
  // The public key comes only from this certificate, so nothing can be verified without it.
  if (m_pVerifyCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "lpDigest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (signature == nullptr || signatureLen == 0) {
    KM_TRACE_ERROR(kTag, "lpSign is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  CK_OBJECT_HANDLE key = 0;
  if (const KeyManagerResult rc = _ImportRsaPubKey(&key); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_ImportRsaPubKey() failed!");
    return rc;
  }
  const std::span<const uint8_t> value(digest, digestLen);
  const std::span<const uint8_t> sig(signature, signatureLen);
  // The case is chosen by length only. 128 or 256 bytes, the size of a 1024-bit or 2048-bit RSA
  // signature, is taken as a bare P1 signature; any other length, such as 300 bytes, is decoded as
  // P7.
  const KeyManagerResult rc = signatureLen == 128 || signatureLen == 256 ? _VerifyP1(value, digestAlg, sig, key)
                                                                         : _VerifyP7(value, digestAlg, sig, key);
  // The temporary key goes whatever the check said.
  m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_DestroyObject, m_hSession, key);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Verify signature failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestVerify::_ImportRsaPubKey(CK_OBJECT_HANDLE* key) {
  static constexpr const char* kTag = "CPKCS11DigestVerify::_ImportRsaPubKey";
  // The certificate is read through a copy: its holder's object stays as it is.
  uint32_t derLen = 0;
  // The first call, with a null buffer, only asks for the length. A failure there skips the later
  // steps through rc.
  KeyManagerResult rc = m_pVerifyCert->ToBuffer(nullptr, &derLen);
  std::vector<uint8_t> der(derLen);
  if (rc == KMR_SUCCESS) rc = m_pVerifyCert->ToBuffer(der.data(), &derLen);
  CX509Certificate cert;
  if (rc == KMR_SUCCESS) rc = cert.FromBuffer(der.data(), derLen);
  PublicKeyBlob blob{};
  // The layout is set before get_PublicKey fills the rest of the blob.
  blob.key.rsa.layout = RSA_LAYOUT_PKCS11;
  if (rc == KMR_SUCCESS) rc = cert.get_PublicKey(&blob);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_PublicKey() failed! ulRes=0x%x", rc);
    return rc;
  }
  // Keys above 2048 bits are refused, which keeps the modulus at most 256 bytes: bits / 8 gives
  // 256 for 2048.
  if (blob.keyAlgorithm != KEY_ALG_RSA || blob.key.rsa.bitLength == 0 || blob.key.rsa.bitLength > 2048) {
    KM_TRACE_ERROR(kTag, "Not a RSA key!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // The certificate's own exponent, big-endian without leading zeros.
  std::vector<CK_BYTE> exponent;
  // The value is read from its high byte down. For example, 65537 (0x00010001) yields the bytes 01
  // 00 01, because the zero byte in front is dropped.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<CK_BYTE>(blob.key.rsa.exponent >> shift);
    if (!exponent.empty() || b != 0) exponent.push_back(b);
  }
  // CKA_TOKEN false makes a session object that disappears with the session. CKA_PRIVATE false
  // means no login is needed to use it.
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = blob.key.rsa.bitLength;
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_WRAP, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
      {CKA_MODULUS, blob.key.rsa.modulus, bits / 8},
  };
  const CK_RV rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_CreateObject, m_hSession, attributes,
                                     CK_ULONG{std::size(attributes)}, key);
  // A zero handle counts as a failure even with CKR_OK, and *key is reset so the caller gets no
  // half-made key.
  if (rv != CKR_OK || *key == 0) {
    KM_TRACE_ERROR(kTag, "C_CreateObject() failed! rv=0x%lx", rv);
    *key = 0;
    return rv != CKR_OK ? ConvertP11Error(rv) : KMR_FAILED;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11DigestVerify::_VerifyP1(std::span<const uint8_t> digest, uint32_t digestAlg,
                                                std::span<const uint8_t> signature, CK_OBJECT_HANDLE key) {
  static constexpr const char* kTag = "CPKCS11DigestVerify::_VerifyP1";
  if (key == 0) {
    KM_TRACE_ERROR(kTag, "hPubKey is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  std::vector<uint8_t> prefixed;
  if (const KeyManagerResult rc = PrefixedDigest(kTag, "Hash alg is wrong! ulAlg=0x%x", digest, digestAlg, prefixed);
      rc != KMR_SUCCESS) {
    return rc;
  }
  // A signature over the DigestInfo is asked for first, then one over the
  // bare digest; the last failing call's code is the answer.
  CK_RV rv = CKR_OK;
  // The DigestInfo form, as _SignP1 signs it, is tried first, then the bare digest, as _SignRaw
  // would sign it. C_VerifyInit is repeated each time because C_Verify ends the verify operation
  // whatever its result.
  for (const std::span<const uint8_t> signedValue : {std::span<const uint8_t>(prefixed), digest}) {
    CK_MECHANISM mechanism = RsaPkcs();
    rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_VerifyInit, m_hSession, &mechanism, key);
    if (rv != CKR_OK) {
      KM_TRACE_ERROR(kTag, "C_VerifyInit() failed! rv = 0x%lx", rv);
      return ConvertP11Error(rv);
    }
    rv = m_pP11Proxy->Call(&CK_FUNCTION_LIST::C_Verify, m_hSession, const_cast<CK_BYTE_PTR>(signedValue.data()),
                           CK_ULONG{signedValue.size()}, const_cast<CK_BYTE_PTR>(signature.data()),
                           CK_ULONG{signature.size()});
    if (rv == CKR_OK) return KMR_SUCCESS;
  }
  // rv here is the code from the second attempt, over the bare digest.
  KM_TRACE_ERROR(kTag, "C_Verify() failed! rv = 0x%lx", rv);
  return ConvertP11Error(rv);
}

KeyManagerResult CPKCS11DigestVerify::_VerifyP7(std::span<const uint8_t> digest, uint32_t digestAlg,
                                                std::span<const uint8_t> signature, CK_OBJECT_HANDLE key) {
  static constexpr const char* kTag = "CPKCS11DigestVerify::_VerifyP7";
  if (key == 0) {
    KM_TRACE_ERROR(kTag, "hPubKey is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The signature is decoded as DER SignedData. A failure here ends the check before any token
  // call.
  COpenSSLPKCS7 p7;
  if (const KeyManagerResult rc = p7.decode(signature.data(), static_cast<uint32_t>(signature.size()));
      rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->decode() failed! ulRes=0x%x", rc);
    return rc;
  }
  // 256 bytes holds a signer signature of up to 2048 bits.
  std::array<uint8_t, 256> signerSignature{};
  uint32_t signerLen = signerSignature.size();
  if (const KeyManagerResult rc = p7.get_signature(signerSignature.data(), &signerLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->get_signature() failed! ulRes=0x%x", rc);
    return rc;
  }
  const std::span<const uint8_t> signerValue(signerSignature.data(), std::min<size_t>(signerLen, signerSignature.size()));
  uint32_t attrLen = 0;
  // The size query for the signed attributes is made first. If it fails and reports none, the
  // signer signed the caller's digest directly, so that digest is checked as P1.
  const KeyManagerResult hasAttributes = p7.get_auth_attr(nullptr, &attrLen);
  if (hasAttributes != KMR_SUCCESS && attrLen == 0) return _VerifyP1(digest, digestAlg, signerValue, key);

  std::array<uint8_t, 256> carried{};
  uint32_t carriedLen = carried.size();
  // The digest carried in the P7 must match the caller's digest in both length and every byte.
  // Otherwise the signature is rejected without any token call.
  if (p7.get_message_digest(carried.data(), &carriedLen) != KMR_SUCCESS || carriedLen != digest.size() ||
      !std::equal(digest.begin(), digest.end(), carried.begin())) {
    return KMR_P11_SIGNATURE_INVALID;
  }
  std::vector<uint8_t> attributes(attrLen);
  // The second call fills the room sized by the first call's attrLen.
  if (const KeyManagerResult rc = p7.get_auth_attr(attributes.data(), &attrLen); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->get_auth_attr() failed! ulRes=0x%x", rc);
    return rc;
  }
  attributes.resize(std::min<size_t>(attrLen, attributes.size()));
  std::vector<uint8_t> attributesDigest;
  // With attributes present, the signer signed their hash, not the caller's digest. That hash is
  // made on the token with the same algorithm.
  if (const KeyManagerResult rc = HashOnToken(m_pP11Proxy, m_hSession, kTag, digestAlg, attributes, attributesDigest);
      rc != KMR_SUCCESS) {
    return rc;
  }
  // The signer signature is checked against the attributes' hash, with the same fallback to the
  // bare digest.
  if (const KeyManagerResult rc = _VerifyP1(attributesDigest, digestAlg, signerValue, key); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Verify signature failed! rv = 0x%x", rc);
    return rc;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
