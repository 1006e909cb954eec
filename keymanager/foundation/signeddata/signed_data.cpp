/*
 * Holds one signature's bytes and decides from the bytes alone which form it is: PKCS#1, raw or
 * DER SM2, or PKCS#7. It then answers questions about that signature. SetSignature copies the
 * bytes and runs Detect, which first drops the previous PKCS#7 wrapper and stored decoding
 * failure, then chooses a form. Only the P7 form keeps a COpenSSLPKCS7, decoded once in DetectP7;
 * the content, certificate, time and digest getters all read through it. When there is no P7,
 * content and digest answer length or value 0 with success, while certificate and time answer
 * KMR_MISSING_STATE.
 */
#include "foundation/signeddata/signed_data.h"

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

namespace tessmoor {
namespace {

// The signature-algorithm OID text that DetectP7 compares against get_sign_alg's dotted output.
// Only an exact match marks the key as SM2.
constexpr std::string_view kSm2SignOid = "1.2.156.10197.1.301";

struct DigestOid {
  std::string_view oid;
  uint32_t flag;
};

// Maps a dotted digest OID to its flag for GetDigestAlg. Two different texts map to
// ALG_DIGEST_SHA1, so the lookup is by text and a flag may appear more than once.
constexpr DigestOid kDigestOids[] = {
    {"1.2.156.10197.1.401", ALG_DIGEST_SM3},     {"1.2.840.113549.2.5", ALG_DIGEST_MD5},
    {"1.3.14.3.2.18", ALG_DIGEST_SHA1},          {"1.3.14.3.2.26", ALG_DIGEST_SHA1},
    {"2.16.840.1.101.3.4.2.1", ALG_DIGEST_SHA256}, {"2.16.840.1.101.3.4.2.2", ALG_DIGEST_SHA384},
    {"2.16.840.1.101.3.4.2.3", ALG_DIGEST_SHA512},
};

// A P7 answer that the holder gives as "nothing" (length 0, result 0).
KeyManagerResult Empty(uint32_t* outLen) {
  *outLen = 0;
  return KMR_SUCCESS;
}

}  // namespace

KeyManagerResult CSignedData::SetSignature(const uint8_t* signature, uint32_t length) {
  static constexpr const char* kTag = "CSignedData::SetSignature";
  KM_TRACE_BEGIN(kTag);
  if (signature == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpSignature or ulSignLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Takes a copy, so the caller's buffer may be freed afterwards. Detect must run after the copy
  // because it inspects signature_.
  signature_.assign(signature, signature + length);
  Detect();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::SetSignedData(const uint8_t* signature, uint32_t length) {
  return SetSignature(signature, length);
}

void CSignedData::Detect() {
  // Reset before classifying, so that a previous P7 wrapper or decoding failure never survives
  // into the new signature's answers.
  pkcs7_.reset();
  undecodable_ = KMR_SUCCESS;
  const size_t length = signature_.size();
  // Signed data is P7 whatever its length; the length table is for the rest.
  if (COpenSSLPKCS7::IsSignedData(signature_)) {
    DetectP7();
  } else if (length <= 127) {
    type_ = SIGNATURE_SM2_DER;
    algId_ = ALG_KEY_SM2;
  } else if (length == 128) {
    // An SM2 raw signature holds r and s right-aligned in 64-byte fields:
    // the leading 32 bytes of both are the same zeros.
    const bool sm2 = std::equal(signature_.begin(), signature_.begin() + 32, signature_.begin() + 64);
    // A 128-byte block whose first 32 bytes do not repeat at offset 64 is taken as a 1024-bit RSA
    // PKCS#1 signature.
    type_ = sm2 ? SIGNATURE_SM2_RAW : SIGNATURE_P1;
    algId_ = sm2 ? ALG_KEY_SM2 : ALG_KEY_RSA;
  } else if (length == 256) {
    type_ = SIGNATURE_P1;
    algId_ = ALG_KEY_RSA;
  } else {
    DetectP7();
  }
}

void CSignedData::DetectP7() {
  type_ = SIGNATURE_P7;
  // RSA is the default. It changes to SM2 only when decoding succeeds and the signer's algorithm
  // text is exactly kSm2SignOid.
  algId_ = ALG_KEY_RSA;
  pkcs7_ = std::make_unique<COpenSSLPKCS7>();
  // A decoding failure shows when the P7 getters are asked.
  const KeyManagerResult decoded = pkcs7_->decode(signature_.data(), static_cast<uint32_t>(signature_.size()));
  if (decoded == KMR_SUCCESS) {
    char oid[kPkcs7OidRequest] = {};
    // 128 bytes is the fixed length get_sign_alg asks for, so one call fills the zeroed buffer
    // with a NUL-terminated text.
    uint32_t oidLen = sizeof oid;
    if (pkcs7_->get_sign_alg(oid, &oidLen) == KMR_SUCCESS && kSm2SignOid == oid) algId_ = ALG_KEY_SM2;
  } else if (COpenSSLPKCS7::IsSignedData(signature_)) {
    undecodable_ = decoded;
  }
}

KeyManagerResult CSignedData::Undecodable(const char* tag, const char* getter, uint32_t* outLen) const {
  // Traces the stored decoding failure, zeroes the length, and returns that same failure code to
  // the caller.
  KM_TRACE_ERROR(tag, "%s() failed! ulRes=0x%x", getter, undecodable_);
  *outLen = 0;
  return undecodable_;
}

KeyManagerResult CSignedData::GetSignature(uint8_t* out, uint32_t* outLen) const {
  static constexpr const char* kTag = "CSignedData::GetSignature";
  // An empty signature_ means SetSignature never succeeded. A null outLen is treated the same way,
  // as missing state rather than a bad argument.
  if (signature_.empty() || outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pSignature or ulSignLen is NULL!");
    return KMR_MISSING_STATE;
  }
  return CopyOut(LengthLog{kTag, "Return request length:0x%x", "lpOrgData buffer is too small! Request length is:0x%x"},
                 std::span<const uint8_t>(signature_), out, outLen);
}

KeyManagerResult CSignedData::GetOrgData(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CSignedData::GetOrgData";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOrgDataLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (type_ != SIGNATURE_P7 || !pkcs7_) return Empty(outLen);
  if (undecodable_ != KMR_SUCCESS) return Undecodable(kTag, "pkcs7_get_content", outLen);
  // Kept because pkcs7_get_content overwrites *outLen with the length it needs, so the trace can
  // show both the needed and the given lengths.
  const uint32_t capacity = *outLen;
  const KeyManagerResult result = pkcs7_->pkcs7_get_content(out, outLen);
  if (result == KMR_BUFFER_TOO_SMALL) {
    // The caller's buffer is short: say so, with the length needed.
    KM_TRACE_ERROR(kTag, "lpOrgData buffer is too small! Request length is:0x%x (have 0x%x)", *outLen, capacity);
    return result;
  }
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pkcs7_get_content() failed! ulRes=0x%x", result);
    return Empty(outLen);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::GetCertificate(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CSignedData::GetCertificate";
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (type_ != SIGNATURE_P7 || !pkcs7_) {
    KM_TRACE_ERROR(kTag, "This is not a P7 signature!");
    *outLen = 0;
    return KMR_MISSING_STATE;
  }
  if (undecodable_ != KMR_SUCCESS) return Undecodable(kTag, "pkcs7_get_cert", outLen);
  const KeyManagerResult result = pkcs7_->pkcs7_get_cert(out, outLen);
  if (result == KMR_BUFFER_TOO_SMALL) {
    KM_TRACE_ERROR(kTag, "lpCert buffer is too small! Request length is:0x%x", *outLen);
    return result;
  }
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pkcs7_get_cert() failed! ulRes=0x%x", result);
    return Empty(outLen);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::GetLocalTime(SYSTEMTIME* time) {
  static constexpr const char* kTag = "CSignedData::GetLocalTime";
  if (signature_.empty()) {
    KM_TRACE_ERROR(kTag, "m_pSignature or m_ulSignLen is NULL!");
    return KMR_MISSING_STATE;
  }
  if (type_ != SIGNATURE_P7 || !pkcs7_) {
    KM_TRACE_ERROR(kTag, "This is not a P7 signature!");
    return KMR_MISSING_STATE;
  }
  if (time == nullptr) {
    KM_TRACE_ERROR(kTag, "lpSysTime is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  uint64_t seconds = 0;
  const KeyManagerResult result = pkcs7_->get_timestamp(&seconds);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_timestamp() failed! ulRes=0x%x", result);
    // Any get_timestamp failure, including a missing signing-time attribute, is reported as
    // KMR_FAILED; the underlying code only appears in the trace.
    return KMR_FAILED;
  }
  // The seconds count goes through int64_t into time_t. localtime_r then applies the process time
  // zone; for example, 0 seconds under TZ=UTC gives 1970-01-01 with wMonth 1 (tm_mon 0 + 1) and
  // wYear 1970 (tm_year 70 + 1900).
  const auto t = static_cast<std::time_t>(static_cast<int64_t>(seconds));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    KM_TRACE_ERROR(kTag, "localtime_r() failed!");
    return KMR_FAILED;
  }
  time->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  time->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  time->wDay = static_cast<uint16_t>(local.tm_mday);
  time->wHour = static_cast<uint16_t>(local.tm_hour);
  time->wMinute = static_cast<uint16_t>(local.tm_min);
  time->wSecond = static_cast<uint16_t>(local.tm_sec);
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::GetAlgId(uint32_t* algId) const {
  if (algId == nullptr) return KMR_BAD_ARGUMENT;
  *algId = algId_;
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::GetSignType(uint32_t* type) const {
  if (type == nullptr) return KMR_BAD_ARGUMENT;
  *type = type_;
  return KMR_SUCCESS;
}

KeyManagerResult CSignedData::GetDigestAlg(uint32_t* digest) {
  static constexpr const char* kTag = "CSignedData::GetDigestAlg";
  if (digest == nullptr) {
    KM_TRACE_ERROR(kTag, "pulDigestAlg is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  *digest = 0;
  if (type_ != SIGNATURE_P7 || !pkcs7_) return KMR_SUCCESS;
  char oid[256] = {};
  uint32_t oidLen = sizeof oid;
  const KeyManagerResult result = pkcs7_->get_digest_alg(oid, &oidLen);
  if (result != KMR_SUCCESS) return result;
  const auto* row = std::find_if(std::begin(kDigestOids), std::end(kDigestOids),
                                 [&](const DigestOid& d) { return d.oid == oid; });
  if (row == std::end(kDigestOids)) {
    KM_TRACE_ERROR(kTag, "Digest alg oid is unknown! csDigestOid = %s", oid);
    // An unknown digest OID is traced but still returns success with *digest 0, the same answer as
    // a non-P7 signature.
    return KMR_SUCCESS;
  }
  *digest = row->flag;
  return KMR_SUCCESS;
}

}  // namespace tessmoor
