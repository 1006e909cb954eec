/*
 * Holds one OpenSSL PKCS#7 signed-data structure in p7_, both to build a signature and to read
 * one. To build, call create, then add_signer, then set_signature, add_content, add_cert or
 * add_timestamp as needed, and finally encode. To read, call decode and then the get_ accessors.
 * Each signer-level operation goes through FirstSigner and so works only on the first SignerInfo.
 * attached_ records whether content travels inside the structure, and encode reads it to mark the
 * structure detached.
 */
#include "foundation/signeddata/openssl_pkcs7.h"

#include "foundation/crypto/der.h"
#include "foundation/crypto/openssl_owners.h"
#include "foundation/signeddata/asn1_time.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tessmoor {
namespace {

// Log format that CheckOutLength uses when a caller's buffer is too short.
constexpr const char* kTooSmall = "Buffer is too small! Request length is:0x%x";

// The digest OIDs a signer may name.
int DigestNid(AlgorithmFlags digest) {
  // Any digest flag not listed gives NID_undef, which add_signer turns into
  // KMR_ALGORITHM_NOT_SUPPORTED.
  switch (digest) {
    case ALG_DIGEST_MD5:
      return NID_md5;
    case ALG_DIGEST_SHA1:
      return NID_sha1;
    case ALG_DIGEST_SHA256:
      return NID_sha256;
    case ALG_DIGEST_SM3:
      return NID_sm3;
    default:
      return NID_undef;
  }
}

// Returns null if the DER does not parse. Bytes after the first certificate are not read.
X509Ptr DecodeCertificate(const uint8_t* der, uint32_t length) {
  const unsigned char* p = der;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

bool SetNullAlgorithm(X509_ALGOR* alg, int nid) {
  return X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1;
}

// The content of a signed-data structure; null for another type and for
// signed data decoded without its content field (OpenSSL leaves it out).
PKCS7* SignedContent(PKCS7* p7) {
  return PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->contents : nullptr;
}

}  // namespace

// Reports a missing structure as KMR_MISSING_STATE, and a structure that is not signed data or has
// no signer as KMR_PKCS7_SIGNER_FAILED. Only index 0 is ever returned, so any further signers are
// invisible to every method of this class.
PKCS7_SIGNER_INFO* COpenSSLPKCS7::FirstSigner(const char* tag, KeyManagerResult& result) const {
  if (!p7_) {
    KM_TRACE_ERROR(tag, "m_pPKCS7 is NULL!");
    result = KMR_MISSING_STATE;
    return nullptr;
  }
  // The type is checked first because PKCS7_get_signer_info reads the union of the structure as
  // signed data.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_type_is_signed(p7_.get()) ? PKCS7_get_signer_info(p7_.get()) : nullptr;
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) {
    KM_TRACE_ERROR(tag, "There is no signer info!");
    result = KMR_PKCS7_SIGNER_FAILED;
    return nullptr;
  }
  result = KMR_SUCCESS;
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

// Drops any structure held before and clears attached_, so the next encode writes a detached
// signature unless add_content runs first. If setting the type fails, p7_ is reset, so later calls
// answer KMR_MISSING_STATE.
KeyManagerResult COpenSSLPKCS7::create() {
  static constexpr const char* kTag = "COpenSSLPKCS7::create";
  p7_.reset(PKCS7_new());
  attached_ = false;
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "PKCS7_new() failed!");
    return KMR_PKCS7_CREATE_FAILED;
  }
  // Gives the signed data an inner data ContentInfo with no octets yet; add_content fills it.
  if (PKCS7_set_type(p7_.get(), NID_pkcs7_signed) != 1 || PKCS7_content_new(p7_.get(), NID_pkcs7_data) != 1) {
    KM_TRACE_ERROR(kTag, "PKCS7_set_type() failed!");
    p7_.reset();
    return KMR_PKCS7_CONTENT_FAILED;
  }
  return KMR_SUCCESS;
}

// Adds a SignerInfo that names the certificate by issuer and serial, with the requested digest
// algorithm and a signature algorithm chosen from the key type. The signature itself stays empty
// until set_signature.
KeyManagerResult COpenSSLPKCS7::add_signer(const uint8_t* cert, uint32_t certLen, AlgorithmFlags digest) {
  static constexpr const char* kTag = "COpenSSLPKCS7::add_signer";
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "m_pPKCS7 is NULL!");
    return KMR_MISSING_STATE;
  }
  if (cert == nullptr || certLen == 0) {
    KM_TRACE_ERROR(kTag, "lpCert or ulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const int digestNid = DigestNid(digest);
  if (digestNid == NID_undef) {
    KM_TRACE_ERROR(kTag, "Unknown digest alg: 0x%x", digest);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  X509Ptr x509 = DecodeCertificate(cert, certLen);
  if (!x509) {
    KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
    return KMR_CERT_DECODE_FAILED;
  }
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (key == nullptr) {
    KM_TRACE_ERROR(kTag, "X509_get0_pubkey() failed!");
    return KMR_CERT_PUBLIC_KEY_FAILED;
  }
  int encNid = NID_undef;
  if (EVP_PKEY_is_a(key, "RSA")) {
    encNid = NID_rsaEncryption;
  } else if (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")) {
    encNid = NID_sm2;
  } else {
    KM_TRACE_ERROR(kTag, "The key of the certificate is neither RSA nor SM2!");
    return KMR_CERT_KEY_TYPE_UNKNOWN;
  }
  // Built by hand: OpenSSL's signer setup refuses SM2 keys.
  velk::OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> si(PKCS7_SIGNER_INFO_new());
  if (!si || ASN1_INTEGER_set(si->version, 1) != 1) {
    KM_TRACE_ERROR(kTag, "PKCS7_SIGNER_INFO_new() failed!");
    return KMR_ASN1_FAILED;
  }
  if (X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x509.get())) != 1) {
    KM_TRACE_ERROR(kTag, "X509_NAME_set() failed!");
    return KMR_ISSUER_NAME_FAILED;
  }
  // The serial that PKCS7_SIGNER_INFO_new created is freed here and replaced by a copy of the
  // certificate's serial.
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x509.get()));
  if (si->issuer_and_serial->serial == nullptr || !SetNullAlgorithm(si->digest_alg, digestNid) ||
      !SetNullAlgorithm(si->digest_enc_alg, encNid) || PKCS7_add_signer(p7_.get(), si.get()) != 1) {
    KM_TRACE_ERROR(kTag, "PKCS7_add_signer() failed!");
    return KMR_ASN1_FAILED;
  }
  // Until this point, every early return lets si free the half-built SignerInfo.
  si.release();  // owned by the structure now
  return KMR_SUCCESS;
}

// Needs a signer from add_signer or decode. The bytes are copied into the first signer's
// encryptedDigest, and a second call replaces the first.
KeyManagerResult COpenSSLPKCS7::set_signature(const uint8_t* signature, uint32_t length) {
  static constexpr const char* kTag = "COpenSSLPKCS7::set_signature";
  if (signature == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpSignature or ulSignLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  if (ASN1_OCTET_STRING_set(si->enc_digest, signature, static_cast<int>(length)) != 1) {
    KM_TRACE_ERROR(kTag, "ASN1_OCTET_STRING_set() failed!");
    return KMR_PKCS7_SIGNER_FAILED;
  }
  return KMR_SUCCESS;
}

// Works only when the inner content is data, as create sets up. The bytes are copied, and any
// earlier content is replaced.
KeyManagerResult COpenSSLPKCS7::add_content(const uint8_t* data, uint32_t length) {
  static constexpr const char* kTag = "COpenSSLPKCS7::add_content";
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "m_pPKCS7 is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpData or ulDataLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  PKCS7* inner = SignedContent(p7_.get());
  if (inner == nullptr || !PKCS7_type_is_data(inner)) {
    KM_TRACE_ERROR(kTag, "The inner content is not data!");
    return KMR_PKCS7_SIGNER_FAILED;
  }
  // A structure read as detached may hold the data object without its octet string, so the string
  // is created here.
  if (inner->d.data == nullptr) inner->d.data = ASN1_OCTET_STRING_new();
  if (inner->d.data == nullptr || ASN1_OCTET_STRING_set(inner->d.data, data, static_cast<int>(length)) != 1) {
    KM_TRACE_ERROR(kTag, "ASN1_OCTET_STRING_set() failed!");
    return KMR_PKCS7_SIGNER_FAILED;
  }
  PKCS7_set_detached(p7_.get(), 0);
  attached_ = true;
  return KMR_SUCCESS;
}

// The DER is parsed first, so a malformed certificate is refused with KMR_CERT_DECODE_FAILED
// before anything is added.
KeyManagerResult COpenSSLPKCS7::add_cert(const uint8_t* cert, uint32_t certLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::add_cert";
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "m_pPKCS7 is NULL!");
    return KMR_MISSING_STATE;
  }
  if (cert == nullptr || certLen == 0) {
    KM_TRACE_ERROR(kTag, "lpCert or ulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr x509 = DecodeCertificate(cert, certLen);
  if (!x509) {
    KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
    return KMR_CERT_DECODE_FAILED;
  }
  if (PKCS7_add_certificate(p7_.get(), x509.get()) != 1) {  // takes its own reference
    KM_TRACE_ERROR(kTag, "PKCS7_add_certificate() failed!");
    return KMR_PKCS7_CONTENT_FAILED;
  }
  return KMR_SUCCESS;
}

// Adds three signed attributes to the first signer: the signing time (OpenSSL fills in the current
// time when given null), the content type (data by default), and the caller's message digest. The
// first two arguments are not read.
KeyManagerResult COpenSSLPKCS7::add_timestamp(const void* /*reserved1*/, uint32_t /*reserved2*/, const uint8_t* digest,
                                              uint32_t digestLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::add_timestamp";
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "lpDigest or ulDigestLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  if (PKCS7_add0_attrib_signing_time(si, nullptr) != 1 || PKCS7_add_attrib_content_type(si, nullptr) != 1 ||
      PKCS7_add1_attrib_digest(si, digest, static_cast<int>(digestLen)) != 1) {
    KM_TRACE_ERROR(kTag, "Adding the signed attributes failed!");
    return KMR_FAILED;
  }
  return KMR_SUCCESS;
}

// Encodes the whole structure again on each call, so the sizing call and the copying call return
// the same bytes only if nothing changes between them.
KeyManagerResult COpenSSLPKCS7::encode(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::encode";
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "m_pPKCS7 is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Without content the structure must say so, or OpenSSL 3 writes an empty
  // attached content.
  if (!attached_ && PKCS7_type_is_signed(p7_.get())) PKCS7_set_detached(p7_.get(), 1);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7_.get(), &der);
  if (length <= 0) {
    KM_TRACE_ERROR(kTag, "i2d_PKCS7() failed!");
    return KMR_ASN1_FAILED;
  }
  // der is freed whatever CopyOut returns.
  const KeyManagerResult result = CopyOut(kTag, std::span(der, static_cast<size_t>(length)), out, outLen);
  OPENSSL_free(der);
  return result;
}

bool COpenSSLPKCS7::IsSignedData(std::span<const uint8_t> der) {
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT
  // SignedData (a SEQUENCE) }, nothing after it. Only the frame is read, so
  // signed data whose signer OpenSSL's PKCS#7 cannot name counts too.
  static constexpr uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  // 0x06 is the OID tag and 0xA0 the constructed, context-specific tag [0].
  constexpr uint8_t kOid = 0x06, kExplicit0 = 0xA0;
  der::Reader outer(der);
  std::span<const uint8_t> info, oid, content, signedData;
  // The input must be exactly one SEQUENCE; a valid ContentInfo followed by even one extra byte is
  // rejected.
  if (!outer.Read(der::kSequence, info) || !outer.AtEnd()) return false;
  der::Reader fields(info);
  if (!fields.Read(kOid, oid) || !std::ranges::equal(oid, kSignedDataOid)) return false;
  if (!fields.Read(kExplicit0, content) || !fields.AtEnd()) return false;
  der::Reader inner(content);
  return inner.Read(der::kSequence, signedData) && inner.AtEnd();
}

// Resets the state first, so a failed decode leaves p7_ null and every later accessor answers
// KMR_MISSING_STATE.
KeyManagerResult COpenSSLPKCS7::decode(const uint8_t* der, uint32_t length) {
  static constexpr const char* kTag = "COpenSSLPKCS7::decode";
  p7_.reset();
  attached_ = false;
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpData or ulDataLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const unsigned char* p = der;
  p7_.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "d2i_PKCS7() failed!");
    return KMR_PKCS7_DECODE_FAILED;
  }
  // Set only for signed data that carries content, so an encode after decode keeps the detached
  // state that was read.
  attached_ = PKCS7_type_is_signed(p7_.get()) && PKCS7_get_detached(p7_.get()) == 0;
  return KMR_SUCCESS;
}

// Encodes the signed attributes through PKCS7_ATTR_SIGN, which uses the SET OF tag (the form the
// signature is computed over) and not the [0] tag they carry inside the SignerInfo.
KeyManagerResult COpenSSLPKCS7::get_auth_attr(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::get_auth_attr";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  if (si->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) {
    KM_TRACE_ERROR(kTag, "There are no signed attributes!");
    *outLen = 0;
    return KMR_FAILED;
  }
  unsigned char* der = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  if (length <= 0) {
    KM_TRACE_ERROR(kTag, "ASN1_item_i2d() failed!");
    return KMR_ASN1_FAILED;
  }
  result = CopyOut(kTag, std::span(der, static_cast<size_t>(length)), out, outLen);
  OPENSSL_free(der);
  return result;
}

KeyManagerResult COpenSSLPKCS7::get_signature(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::get_signature";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // CheckOutLength may settle the call alone against the fixed kPkcs7SignatureRequest before the
  // structure is looked at. Only when it returns nothing are the real signature bytes copied.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, kTooSmall}, kPkcs7SignatureRequest, out, outLen)) {
    return *answered;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  // A signer with no encryptedDigest gives success with length 0.
  if (si->enc_digest == nullptr) {
    *outLen = 0;
    return KMR_SUCCESS;
  }
  return CopyOut(kTag,
                    std::span(ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest))),
                    out, outLen);
}

// Writes the first signer's signature or digest algorithm OID in dotted numbers (the 1 passed to
// OBJ_obj2txt excludes names) as a NUL-terminated string, and *outLen leaves out the terminator.
// For example, SHA-256 gives "2.16.840.1.101.3.4.2.1": 23 bytes are needed and *outLen becomes 22.
KeyManagerResult COpenSSLPKCS7::GetOidText(const char* tag, bool signAlg, char* out, uint32_t* outLen) {
  if (outLen == nullptr) {
    KM_TRACE_ERROR(tag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A sizing call is answered from the fixed kPkcs7OidRequest without needing a signer.
  if (out == nullptr) return *CheckOutLength(LengthLog{}, kPkcs7OidRequest, out, outLen);
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(tag, result);
  if (si == nullptr) return result;
  const X509_ALGOR* alg = signAlg ? si->digest_enc_alg : si->digest_alg;
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  std::string text;
  if (obj != nullptr) {
    // The first OBJ_obj2txt call only measures. The buffer gets one extra byte for the NUL the
    // second call writes, and resize then drops that byte.
    const int length = OBJ_obj2txt(nullptr, 0, obj, 1);
    if (length > 0) {
      text.assign(static_cast<size_t>(length) + 1, '\0');
      OBJ_obj2txt(text.data(), length + 1, obj, 1);
      text.resize(static_cast<size_t>(length));
    }
  }
  // A signer without an algorithm object gives an empty string that needs 1 byte.
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  if (const auto answered = CheckOutLength(LengthLog{tag, nullptr, kTooSmall}, needed, out, outLen)) return *answered;
  // The whole caller buffer is zeroed first, so every byte after the terminator is 0.
  std::memset(out, 0, *outLen);
  std::memcpy(out, text.c_str(), needed);
  *outLen = needed - 1;
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLPKCS7::get_sign_alg(char* out, uint32_t* outLen) {
  return GetOidText("COpenSSLPKCS7::get_sign_alg", true, out, outLen);
}

KeyManagerResult COpenSSLPKCS7::get_digest_alg(char* out, uint32_t* outLen) {
  return GetOidText("COpenSSLPKCS7::get_digest_alg", false, out, outLen);
}

// Reads the messageDigest signed attribute. When it is missing, the call fails with KMR_FAILED and
// *outLen set to 0. Sizing calls are answered from kPkcs7DigestRequest.
KeyManagerResult COpenSSLPKCS7::get_message_digest(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::get_message_digest";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (out == nullptr) return *CheckOutLength(LengthLog{}, kPkcs7DigestRequest, out, outLen);
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  ASN1_OCTET_STRING* digest = si->auth_attr != nullptr ? PKCS7_digest_from_attributes(si->auth_attr) : nullptr;
  if (digest == nullptr) {
    KM_TRACE_ERROR(kTag, "There is no message digest!");
    *outLen = 0;
    return KMR_FAILED;
  }
  return CopyOut(kTag, std::span(ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest))),
                    out, outLen);
}

// Does not need a signer, only signed data whose inner data holds octets. A detached signature, or
// any other type, gives KMR_INVALID_DATA.
KeyManagerResult COpenSSLPKCS7::pkcs7_get_content(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::pkcs7_get_content";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!p7_) {
    KM_TRACE_ERROR(kTag, "m_pPKCS7 is NULL!");
    return KMR_MISSING_STATE;
  }
  PKCS7* inner = SignedContent(p7_.get());
  if (inner == nullptr || !PKCS7_type_is_data(inner) || inner->d.data == nullptr) {
    KM_TRACE_ERROR(kTag, "The signature is detached or its content is not data!");
    return KMR_INVALID_DATA;
  }
  return CopyOut(kTag,
                    std::span(ASN1_STRING_get0_data(inner->d.data), static_cast<size_t>(ASN1_STRING_length(inner->d.data))),
                    out, outLen);
}

KeyManagerResult COpenSSLPKCS7::pkcs7_get_cert(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLPKCS7::pkcs7_get_cert";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  // Reading d.sign is sound here because FirstSigner succeeds only on signed data.
  STACK_OF(X509)* certs = p7_->d.sign->cert;
  // Picks the embedded certificate whose issuer and serial match the first signer, not simply the
  // first certificate.
  X509* cert = certs == nullptr ? nullptr
                                : X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                                 si->issuer_and_serial->serial);
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "The signer certificate is not in the signature!");
    return KMR_CERTIFICATE_NOT_FOUND;
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) {
    KM_TRACE_ERROR(kTag, "i2d_X509() failed!");
    return KMR_ASN1_FAILED;
  }
  result = CopyOut(kTag, std::span(der, static_cast<size_t>(length)), out, outLen);
  OPENSSL_free(der);
  return result;
}

// Accepts the signingTime attribute only as UTCTime or GeneralizedTime and converts it by the
// rules of asn1_time, so a GeneralizedTime without a zone is read as local time.
KeyManagerResult COpenSSLPKCS7::get_timestamp(uint64_t* seconds) {
  static constexpr const char* kTag = "COpenSSLPKCS7::get_timestamp";
  if (seconds == nullptr) {
    KM_TRACE_ERROR(kTag, "pulTime is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  PKCS7_SIGNER_INFO* si = FirstSigner(kTag, result);
  if (si == nullptr) return result;
  const ASN1_TYPE* attr = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (attr == nullptr || (attr->type != V_ASN1_UTCTIME && attr->type != V_ASN1_GENERALIZEDTIME)) {
    KM_TRACE_ERROR(kTag, "There is no signing time!");
    return KMR_FAILED;
  }
  int error = 0;
  const int64_t value = _ConvertGeneralizedToTime(attr->value.asn1_string, &error);
  if (error != ASN1_TIME_OK) {
    KM_TRACE_ERROR(kTag, "_ConvertGeneralizedToTime() failed! err=%d", error);
    return KMR_FAILED;
  }
  *seconds = static_cast<uint64_t>(value);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
