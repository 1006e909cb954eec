// CTimestamp: checking a token. The signature of an RFC 3161 token covers
// its signed attributes only, so they are tied to the token's content (the
// content type and the digest of the content octets as received) before
// the signature over them is trusted.
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/signeddata/asn1_time.h"
#include "foundation/softmsg/openssl_msg_verify.h"
#include "foundation/support/code_page.h"
#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"
#include "foundation/support/unique_fd.h"
#include "foundation/timestamp/openssl_der.h"
#include "foundation/timestamp/timestamp.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

// The default SM2 user identity of GM/T 0009.
constexpr uint8_t kDefaultSm2Id[] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

using X509Owner = velk::OpenSslPtr<X509, X509_free>;

// Returns an empty span for a null string or one of length zero or less; otherwise the span points
// into the ASN1_STRING's own storage and is valid only while that string lives.
std::span<const uint8_t> Bytes(const ASN1_STRING* s) {
  if (s == nullptr || ASN1_STRING_length(s) <= 0) return {};
  return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

// The token's eContent octets exactly as they arrived.
std::span<const uint8_t> ContentOctets(const PKCS7* token) {
  // Only a signed-data token whose content is held as a plain OCTET STRING yields bytes. Any other
  // shape, a null part, or empty octets gives an empty span, which callers treat as a token
  // without content.
  if (token == nullptr || !PKCS7_type_is_signed(token) || token->d.sign == nullptr ||
      token->d.sign->contents == nullptr) {
    return {};
  }
  const ASN1_TYPE* other = token->d.sign->contents->d.other;
  if (other == nullptr || other->type != V_ASN1_OCTET_STRING) return {};
  return Bytes(other->value.octet_string);
}

// An empty vector means the certificate could not be encoded; both callers check for that before
// loading it.
std::vector<uint8_t> CertificateDer(const X509* cert) { return EncodeDer(i2d_X509, cert); }

}  // namespace

// Takes the token's time from GenTime as seconds and requires it to lie strictly inside the signer
// certificate's validity. For example, notBefore 1000 and notAfter 2000 accept 1001 through 1999,
// but reject 1000 and 2000 themselves. A conversion error on either bound fails with KMR_FAILED
// before the comparison is made.
KeyManagerResult CTimestamp::_VerifyTime(X509* signerCert) const {
  static constexpr const char* kTag = "CTimestamp::_VerifyTime";
  if (tstInfo_ == nullptr || signerCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_tst_info or m_x509 is NULL!");
    return KMR_MISSING_STATE;
  }
  int64_t seconds = 0;
  if (const KeyManagerResult result = GenTime(&seconds); result != KMR_SUCCESS) return result;
  int beforeError = 0;
  int afterError = 0;
  const int64_t notBefore = _ConvertGeneralizedToTime(X509_get0_notBefore(signerCert), &beforeError);
  const int64_t notAfter = _ConvertGeneralizedToTime(X509_get0_notAfter(signerCert), &afterError);
  if (beforeError != ASN1_TIME_OK || afterError != ASN1_TIME_OK) {
    KM_TRACE_ERROR(kTag, "_ConvertGeneralizedToTime() failed!\n");
    return KMR_FAILED;
  }
  // Both bounds are exclusive, so a time exactly equal to notBefore or notAfter gives
  // TSR_TIME_INVALID.
  if (seconds <= notBefore || seconds >= notAfter) {
    KM_TRACE_ERROR(kTag, "The time is invalid! tt = 0x%llx\n", static_cast<unsigned long long>(seconds));
    return TSR_TIME_INVALID;
  }
  return KMR_SUCCESS;
}

// Re-encodes the OpenSSL certificate to DER and loads it into CX509Certificate, which checks the
// chain. The status bits are tested in a fixed order, so the first match decides the result. For
// example, a status with both BAD_SIGNATURE and NO_ISSUER set returns TSR_CERT_BAD_SIGNATURE. Any
// other nonzero bit falls through to TSR_CERT_FAILED.
KeyManagerResult CTimestamp::_VerifyCert(X509* signerCert) const {
  static constexpr const char* kTag = "CTimestamp::_VerifyCert";
  const std::vector<uint8_t> der = CertificateDer(signerCert);
  if (der.empty()) {
    KM_TRACE_ERROR(kTag, "get_cert() failed! res = 0x%x", KMR_CERT_DECODE_FAILED);
    return KMR_CERT_DECODE_FAILED;
  }
  CX509Certificate cert;
  if (const KeyManagerResult res = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "FromBuffer() failed! res = 0x%x", res);
    return res;
  }
  uint32_t status = 0;
  if (const KeyManagerResult res = cert.get_ValidType(CERT_CHECK_CHAIN, &status); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_ValidType() failed! res = 0x%x", res);
    return res;
  }
  if (status & CERT_STATUS_BAD_SIGNATURE) {
    KM_TRACE(kTag, "Certificate has an invalid signature! ulCertVerified = 0x%x", status);
    return TSR_CERT_BAD_SIGNATURE;
  }
  if (status & CERT_STATUS_UNTRUSTED_ISSUER) {
    KM_TRACE(kTag, "Certificate has an invalid issuer! ulCertVerified = 0x%x", status);
    return TSR_CERT_BAD_ISSUER;
  }
  if (status & CERT_STATUS_NO_ISSUER) {
    KM_TRACE(kTag, "Certificate has an invalid root! ulCertVerified = 0x%x", status);
    return TSR_CERT_BAD_ROOT;
  }
  // Catches every status bit not named above, so an unrecognised failure still rejects the
  // certificate.
  if (status != 0) {
    KM_TRACE(kTag, "Certificate verified failed with an unknown reason! ulCertVerified = 0x%x", status);
    return TSR_CERT_FAILED;
  }
  // Only a certificate issued for time stamping may sign time stamps.
  if ((X509_get_extended_key_usage(signerCert) & XKU_TIMESTAMP) == 0 ||
      X509_get_ext_by_NID(signerCert, NID_ext_key_usage, -1) < 0) {
    KM_TRACE(kTag, "Certificate is not for time stamping!");
    return TSR_CERT_FAILED;
  }
  KM_TRACE(kTag, "Certificate verified is OK!");
  return KMR_SUCCESS;
}

// Ties the signed attributes to the token's content before the signature over them is trusted. The
// content type must be TSTInfo, and the messageDigest attribute must equal a fresh digest of the
// received content octets under the signer's digest algorithm. A token with no content fails even
// when it has no attributes.
KeyManagerResult CTimestamp::_CheckSignedAttributes() const {
  static constexpr const char* kTag = "CTimestamp::_CheckSignedAttributes";
  const std::span<const uint8_t> content = ContentOctets(token_);
  if (content.empty()) {
    KM_TRACE_ERROR(kTag, "The token has no content!");
    return TSR_SIGNATURE_INVALID;
  }
  // With no signed attributes there is nothing to bind here; the signature itself covers the
  // content, as _GetTstRespContent arranges.
  if (sk_X509_ATTRIBUTE_num(signer_->auth_attr) <= 0) return KMR_SUCCESS;

  const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signer_, NID_pkcs9_contentType);
  if (contentType == nullptr || contentType->type != V_ASN1_OBJECT ||
      OBJ_obj2nid(contentType->value.object) != NID_id_smime_ct_TSTInfo) {
    KM_TRACE_ERROR(kTag, "The content type attribute is not TSTInfo!");
    return TSR_SIGNATURE_INVALID;
  }
  const ASN1_TYPE* messageDigest = PKCS7_get_signed_attribute(signer_, NID_pkcs9_messageDigest);
  // A missing messageDigest attribute, or one that is not an OCTET STRING, leaves `expected`
  // empty. It then fails the length comparison below, since any real digest length is above zero.
  const std::span<const uint8_t> expected = messageDigest != nullptr && messageDigest->type == V_ASN1_OCTET_STRING
                                                ? Bytes(messageDigest->value.octet_string)
                                                : std::span<const uint8_t>();
  const ASN1_OBJECT* digestObject = nullptr;
  X509_ALGOR_get0(&digestObject, nullptr, nullptr, signer_->digest_alg);
  const EVP_MD* md = EVP_get_digestbyobj(digestObject);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // An unknown digest OID and a failed digest computation both end as TSR_SIGNATURE_INVALID.
  if (md == nullptr || EVP_Digest(content.data(), content.size(), digest, &digestLength, md, nullptr) != 1) {
    KM_TRACE_ERROR(kTag, "The signer's digest algorithm is unknown!");
    return TSR_SIGNATURE_INVALID;
  }
  // Both the length and every byte must match; a truncated attribute with a matching prefix is
  // rejected.
  if (expected.size() != digestLength || !std::equal(expected.begin(), expected.end(), digest)) {
    KM_TRACE_ERROR(kTag, "The message digest attribute does not match the content!");
    return TSR_SIGNATURE_INVALID;
  }
  return KMR_SUCCESS;
}

// Produces the exact bytes the signature was computed over. With no signed attributes that is the
// content octets; otherwise it is the DER of the attribute set. Callers first pass a null `out` to
// learn the length in `*length`, then call again with a buffer of that size, as _VerifySignature
// does.
KeyManagerResult CTimestamp::_GetTstRespContent(uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CTimestamp::_GetTstRespContent";
  if (signer_ == nullptr || length == nullptr) {
    KM_TRACE_ERROR(kTag, "m_signer is NULL!");
    return KMR_MISSING_STATE;
  }
  if (sk_X509_ATTRIBUTE_num(signer_->auth_attr) <= 0) {
    // Without signed attributes the signature covers the content octets.
    const std::span<const uint8_t> content = ContentOctets(token_);
    if (content.empty()) {
      KM_TRACE_ERROR(kTag, "i2d_TS_TST_INFO() is NULL!");
      return KMR_MISSING_STATE;
    }
    return CopyOut(kTag, content, out, length);
  }
  // The attributes as the signer hashed them: a SET OF in the order held,
  // at whatever size they are.
  unsigned char* der = nullptr;
  const int derLength =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer_->auth_attr), &der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  // A zero or negative length, or no buffer, means encoding failed; nothing was allocated that
  // needs freeing here.
  if (derLength <= 0 || der == nullptr) {
    KM_TRACE_ERROR(kTag, "ASN1_item_i2d() failed!");
    return KMR_MISSING_STATE;
  }
  const KeyManagerResult result = CopyOut(kTag, std::span(der, static_cast<size_t>(derLength)), out, length);
  // The encoder allocated `der`, so it is freed whatever CopyOut returned.
  OPENSSL_free(der);
  if (result == KMR_SUCCESS && out == nullptr) KM_TRACE(kTag, "Return the requested length: 0x%x", *length);
  return result;
}

// Loads the signer certificate for the verifier, then checks the attribute binding, fetches the
// signed bytes, and verifies the encrypted digest over them. The attribute check comes first, so
// signed attributes that disagree with the content are rejected before any signature work.
KeyManagerResult CTimestamp::_VerifySignature(X509* signerCert) const {
  static constexpr const char* kTag = "CTimestamp::_VerifySignature";
  if (signer_ == nullptr || signerCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_signer or m_x509 is NULL!");
    return KMR_MISSING_STATE;
  }
  const std::vector<uint8_t> der = CertificateDer(signerCert);
  if (der.empty()) {
    KM_TRACE_ERROR(kTag, "i2d_X509() failed! res = 0x%x", KMR_CERT_DECODE_FAILED);
    return KMR_CERT_DECODE_FAILED;
  }
  CX509Certificate cert;
  if (const KeyManagerResult res = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "FromBuffer() failed! res = 0x%x", res);
    return res;
  }
  // Without this step, a valid signature over attributes could vouch for content they do not
  // describe.
  if (const KeyManagerResult res = _CheckSignedAttributes(); res != KMR_SUCCESS) return res;

  uint32_t contentLength = 0;
  if (const KeyManagerResult res = _GetTstRespContent(nullptr, &contentLength); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_GetTstRespContent() failed! res = 0x%x", res);
    return res;
  }
  // The second call may report fewer bytes than the first, so the buffer is trimmed to the
  // returned length.
  std::vector<uint8_t> content(contentLength);
  if (const KeyManagerResult res = _GetTstRespContent(content.data(), &contentLength); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_GetTstRespContent() failed! res = 0x%x", res);
    return res;
  }
  content.resize(contentLength);

  uint32_t alg = 0;
  // The signature algorithm chooses the user identity: RSA uses none, SM2 uses the default
  // identity, and anything else is rejected.
  _ConvertOpenSSLAlgToVELK(signer_->digest_enc_alg, &alg);
  std::span<const uint8_t> identity;
  if (alg & ALG_KEY_RSA) {
    identity = {};
  } else if (alg & ALG_KEY_SM2) {
    identity = kDefaultSm2Id;
  } else {
    KM_TRACE_ERROR(kTag, "Signature alg is unknown!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // A value no greater than 0xFF carries no digest part, so the digest algorithm's value from
  // digest_alg is ORed in before Init.
  if (alg <= 0xFF) {
    uint32_t digest = 0;
    _ConvertOpenSSLAlgToVELK(signer_->digest_alg, &digest);
    alg |= digest;
  }
  COpenSSLMsgVerify verifier;
  verifier.set_VerifyCert(&cert);
  if (const KeyManagerResult res = verifier.Init(alg, identity, 0, nullptr); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pOpenSSLVerify->Init() failed! res = 0x%x", res);
    return res;
  }
  // The whole signed byte string is passed in one Update call, marked as the last part.
  if (const KeyManagerResult res = verifier.Update(content, true); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pOpenSSLVerify->Update() failed! res = 0x%x", res);
    return res;
  }
  uint8_t verdict[kVerdictLength] = {};
  uint32_t verdictLength = sizeof verdict;
  // A check that could not be made, or that found the signature wrong,
  // answers with the verifier's own code; a verdict of "no" is 0x82000003.
  const KeyManagerResult res = verifier.Final(Bytes(signer_->enc_digest), verdict, &verdictLength);
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pOpenSSLVerify->Final() failed! res = 0x%x", res);
    return res;
  }
  // Final can succeed while still reporting rejection through the verdict. A verdict of all zero
  // bytes is treated as an invalid signature.
  if (std::all_of(verdict, verdict + kVerdictLength, [](uint8_t b) { return b == 0; })) {
    KM_TRACE_ERROR(kTag, "The signature is invalid!");
    return TSR_SIGNATURE_INVALID;
  }
  return KMR_SUCCESS;
}

// Verifies the held response: its time against the signer certificate, then the certificate's
// chain and time-stamping usage, then the signature. The token's own signer certificate is
// preferred. `serverCert` is parsed from DER only when the token has none, and it is freed when
// this call returns.
KeyManagerResult CTimestamp::verify(std::span<const uint8_t> serverCert) {
  static constexpr const char* kTag = "CTimestamp::verify";
  KM_TRACE_BEGIN(kTag);
  if (!response_) {
    KM_TRACE_ERROR(kTag, "m_ts is NULL!");
    return KMR_MISSING_STATE;
  }
  // A server certificate stands in for a missing signer certificate for
  // this call only.
  X509Owner supplied;
  X509* signerCert = signerCert_;
  if (signerCert == nullptr) {
    if (serverCert.empty()) {
      KM_TRACE_ERROR(kTag, "lpbtSrvCert is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    const unsigned char* p = serverCert.data();
    // d2i_X509 advances `p`; the copy keeps serverCert's own pointer untouched.
    supplied.reset(d2i_X509(nullptr, &p, static_cast<long>(serverCert.size())));
    if (!supplied) {
      KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
      return KMR_INVALID_DATA;
    }
    signerCert = supplied.get();
  }
  // Time, certificate, signature: each step runs only when the one before passed.
  using Step = KeyManagerResult (CTimestamp::*)(X509*) const;
  // Each step is called through a member-function pointer with the same certificate; the first
  // failing code is returned unchanged.
  for (const Step step : {&CTimestamp::_VerifyTime, &CTimestamp::_VerifyCert, &CTimestamp::_VerifySignature}) {
    if (const KeyManagerResult res = (this->*step)(signerCert); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_VerifyCert() failed! ulRes = 0x%x", res);
      return res;
    }
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Compares the caller's digest with the token's message imprint before any cryptographic check.
// Any failure to read the imprint, a different length, or a differing byte returns
// TSR_IMPRINT_MISMATCH. The full verification runs only when they match.
KeyManagerResult CTimestamp::verify(std::span<const uint8_t> digest, std::span<const uint8_t> serverCert) {
  static constexpr const char* kTag = "CTimestamp::verify";
  KM_TRACE_BEGIN(kTag);
  if (digest.empty()) {
    KM_TRACE_ERROR(kTag, "lpbtDigest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!response_) {
    KM_TRACE_ERROR(kTag, "m_ts is NULL!");
    return KMR_MISSING_STATE;
  }
  uint8_t imprint[64] = {};
  uint32_t imprintLength = sizeof imprint;
  uint32_t imprintAlg = 0;
  const KeyManagerResult res = get_msgImprint(&imprintAlg, imprint, &imprintLength);
  if (res != KMR_SUCCESS || imprintLength != digest.size() || !std::equal(digest.begin(), digest.end(), imprint)) {
    KM_TRACE_ERROR(kTag, "Digest is not same as imprint!");
    return TSR_IMPRINT_MISMATCH;
  }
  if (const KeyManagerResult verified = verify(serverCert); verified != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "verify() failed! ulRes = 0x%x", verified);
    return verified;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Rejects an empty message, then hashes it through HashAndVerify with an empty path, which selects
// the in-memory branch.
KeyManagerResult CTimestamp::verifyMessage(std::span<const uint8_t> message, uint32_t digestAlg,
                                           std::span<const uint8_t> serverCert, std::u16string_view userId,
                                           std::span<const uint8_t> userCert) {
  if (message.empty()) {
    KM_TRACE_ERROR("CTimestamp::verify", "lpbtMsg is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return HashAndVerify(message, {}, digestAlg, serverCert, userId, userCert);
}

// Rejects an empty path, then hashes the file through HashAndVerify with no message; the nonempty
// path selects the file branch.
KeyManagerResult CTimestamp::verifyFile(std::u16string_view path, uint32_t digestAlg,
                                        std::span<const uint8_t> serverCert, std::u16string_view userId,
                                        std::span<const uint8_t> userCert) {
  if (path.empty()) {
    KM_TRACE_ERROR("CTimestamp::verify", "lpctFile is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return HashAndVerify({}, path, digestAlg, serverCert, userId, userCert);
}

// Digests the message or the file with digestAlg, then verifies the token against that digest. For
// SM3 with a user certificate, the public key is loaded into the hash so that it is included as Z,
// and the user identity is passed to Init. An identity that cannot be converted to the code page
// becomes an empty string rather than an error.
KeyManagerResult CTimestamp::HashAndVerify(std::span<const uint8_t> message, std::u16string_view path,
                                           uint32_t digestAlg, std::span<const uint8_t> serverCert,
                                           std::u16string_view userId, std::span<const uint8_t> userCert) {
  static constexpr const char* kTag = "CTimestamp::verify";
  KM_TRACE_BEGIN(kTag);
  COpenSSLMsgHash hash;
  std::string identity;
  if (!userId.empty()) identity = WideToCodePage(userId, CodePage::Ansi).value_or(std::string());
  if (!userCert.empty() && digestAlg == ALG_DIGEST_SM3) {
    CX509Certificate cert;
    PublicKeyBlob blob{};
    KeyManagerResult res = cert.FromBuffer(userCert.data(), static_cast<uint32_t>(userCert.size()));
    if (res == KMR_SUCCESS) res = cert.get_PublicKey(&blob);
    // Any key algorithm value other than 2 is refused, so the key's coordinates below are read
    // only from an accepted blob.
    if (res == KMR_SUCCESS && blob.keyAlgorithm != 2) res = KMR_CERT_KEY_TYPE_UNKNOWN;
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pCertObj->FromBuffer() failed! ulRes = 0x%x", res);
      return res;
    }
    hash.set_UseZ(true);
    // Each coordinate is taken as the 32 bytes starting at offset 32 of its field.
    hash.set_PublicKey(std::span<const uint8_t, 32>(blob.key.sm2.x + 32, 32),
                       std::span<const uint8_t, 32>(blob.key.sm2.y + 32, 32));
  }
  const std::span<const uint8_t> param(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  if (const KeyManagerResult res = hash.Init(digestAlg, param); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pHashHandler->Init() failed! ulRes = 0x%x", res);
    return res;
  }
  if (path.empty()) {
    if (const KeyManagerResult res = hash.Update(message); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pHashHandler->Update() failed! ulRes = 0x%x", res);
      return res;
    }
  } else {
    // Opened for reading and shared with readers only, as the file stream
    // shares; read to its end, a read error ending the check.
    const std::optional<std::string> local = LocalFolderPath(path);
    UniqueFd fd(local ? open(local->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    // A shared, non-blocking lock fails at once if another process holds an exclusive lock. That
    // case is reported the same as a missing file.
    if (fd && flock(fd.get(), LOCK_SH | LOCK_NB) != 0) fd.reset();
    if (!fd) {
      KM_TRACE_ERROR(kTag, "CreateFile() failed! errno = %d", errno);
      return KMR_SKF_FILE_NOT_EXIST;
    }
    // The file is hashed in 64 KiB pieces; ReadUpTo returning 0 marks the end of the file.
    std::vector<uint8_t> piece(64 * 1024);
    for (;;) {
      const ssize_t n = ReadUpTo(fd.get(), piece);
      if (n < 0) {
        KM_TRACE_ERROR(kTag, "ReadFile() failed! errno = %d", errno);
        return KMR_SKF_READFILEERR;
      }
      if (n == 0) break;
      if (const KeyManagerResult res = hash.Update(std::span(piece.data(), static_cast<size_t>(n)));
          res != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "pHashHandler->Update() failed! ulRes = 0x%x", res);
        return res;
      }
    }
  }
  // Final is told there are 256 bytes of room; the length it returns is the digest length compared
  // with the imprint.
  uint8_t digest[256];
  uint32_t digestLength = sizeof digest;
  if (const KeyManagerResult res = hash.Final(digest, &digestLength); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pHashHandler->Final() failed! ulRes = 0x%x", res);
    return res;
  }
  if (const KeyManagerResult res = verify(std::span(digest, digestLength), serverCert); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "verify() failed! ulRes = 0x%x", res);
    return res;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
