// CTimestamp: decoding a response and answering questions about it.
#include "foundation/timestamp/timestamp.h"

#include "foundation/signeddata/asn1_time.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"
#include "foundation/timestamp/openssl_der.h"

#include <openssl/pkcs7.h>

#include <limits>
#include <vector>

namespace tessmoor {
namespace {

// PKIStatus values a token may come with.
constexpr long kGranted = 0;
// Status 1 counts as granted too. Any other value, or a missing status (read as -1), makes decode
// refuse the response.
constexpr long kGrantedWithMods = 1;

}  // namespace

// Nulls the pointers that live inside the response before freeing it. After this, no getter can
// reach freed memory, and each one reports missing state until a decode succeeds.
void CTimestamp::Clear() {
  signerCert_ = nullptr;
  signer_ = nullptr;
  token_ = nullptr;
  tstInfo_ = nullptr;
  response_.reset();
}

// Clears first, so a failure at any step leaves the object empty instead of holding the previous
// response. Members are set only after every check passes. response_ alone owns memory; the other
// pointers live inside it.
KeyManagerResult CTimestamp::decode(const uint8_t* der, uint32_t length) {
  static constexpr const char* kTag = "CTimestamp::decode";
  KM_TRACE_BEGIN(kTag);
  Clear();
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpbtTS is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const unsigned char* p = der;
  // The owning pointer frees the parsed response on every early return below. Truncated or
  // malformed input fails here with KMR_FAILED.
  TsRespPtr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(length)));
  if (!response) {
    KM_TRACE_ERROR(kTag, "d2i_TS_RESP() failed!");
    return KMR_FAILED;
  }
  // Only a granted response vouches for its token.
  const TS_STATUS_INFO* statusInfo = TS_RESP_get_status_info(response.get());
  const ASN1_INTEGER* status = statusInfo != nullptr ? TS_STATUS_INFO_get0_status(statusInfo) : nullptr;
  const long statusValue = status != nullptr ? ASN1_INTEGER_get(status) : -1;
  if (statusValue != kGranted && statusValue != kGrantedWithMods) {
    KM_TRACE_ERROR(kTag, "The response is not granted! status = %ld", statusValue);
    return KMR_FAILED;
  }
  TS_TST_INFO* tstInfo = TS_RESP_get_tst_info(response.get());
  if (tstInfo == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_RESP_get_tst_info() failed!");
    return KMR_FAILED;
  }
  PKCS7* token = TS_RESP_get_token(response.get());
  if (token == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_RESP_get_token() failed!");
    return KMR_FAILED;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  if (signers == nullptr) {
    KM_TRACE_ERROR(kTag, "PKCS7_get_signer_info() failed!");
    return KMR_FAILED;
  }
  // Only the first signer info is kept. An empty list yields null here and is refused.
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  if (signer == nullptr || signer->issuer_and_serial == nullptr) {
    KM_TRACE_ERROR(kTag, "sk_PKCS7_SIGNER_INFO_value() failed!");
    return KMR_FAILED;
  }
  // Looks up the signer's certificate among those carried in the token, by issuer and serial.
  // Finding none is not an error, since verify can then use a server certificate supplied by the
  // caller.
  signerCert_ = X509_find_by_issuer_and_serial(token->d.sign->cert, signer->issuer_and_serial->issuer,
                                               signer->issuer_and_serial->serial);
  if (signerCert_ == nullptr) KM_TRACE(kTag, "No certificate in TS!");
  // Ownership moves to response_ only after all checks, so the borrowed pointers assigned next
  // always belong to the held response.
  response_ = std::move(response);
  tstInfo_ = tstInfo;
  token_ = token;
  signer_ = signer;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Every argument is ignored and the held response stays untouched.
KeyManagerResult CTimestamp::sign(std::u16string_view, std::span<const uint8_t>, uint32_t, std::u16string_view,
                                  std::span<const uint8_t>) {
  KM_TRACE_ERROR("CTimestamp::sign", "Requesting a time stamp is not supported!");
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CTimestamp::signMessage(std::u16string_view, std::span<const uint8_t>, uint32_t, std::u16string_view,
                                         std::span<const uint8_t>) {
  KM_TRACE_ERROR("CTimestamp::sign", "Requesting a time stamp is not supported!");
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CTimestamp::signFile(std::u16string_view, std::u16string_view, uint32_t, std::u16string_view,
                                      std::span<const uint8_t>) {
  KM_TRACE_ERROR("CTimestamp::sign", "Requesting a time stamp is not supported!");
  return KMR_NOT_SUPPORTED;
}

// Converts genTime from the held TSTInfo to seconds since the epoch. The caller must already have
// checked that tstInfo_ is non-null. Any conversion error, for example month 13, becomes
// KMR_FAILED.
KeyManagerResult CTimestamp::GenTime(int64_t* seconds) const {
  static constexpr const char* kTag = "CTimestamp::GenTime";
  const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(tstInfo_);
  if (genTime == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_TST_INFO_get_time() failed!\n");
    return KMR_FAILED;
  }
  int error = 0;
  *seconds = _ConvertGeneralizedToTime(genTime, &error);
  if (error != ASN1_TIME_OK) {
    // The conversion's own values (1, 2) would read as success to a script.
    KM_TRACE_ERROR(kTag, "_ConvertGeneralizedToTime() failed!\n");
    return KMR_FAILED;
  }
  return KMR_SUCCESS;
}

// The state check comes before the argument check, so an empty object answers KMR_MISSING_STATE
// even when out is null.
KeyManagerResult CTimestamp::get_localTime(tm* out) const {
  static constexpr const char* kTag = "CTimestamp::get_localTime";
  if (tstInfo_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_tst_info is NULL!");
    return KMR_MISSING_STATE;
  }
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pTime is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  int64_t seconds = 0;
  if (const KeyManagerResult result = GenTime(&seconds); result != KMR_SUCCESS) return result;
  const time_t t = static_cast<time_t>(seconds);
  // localtime_r splits the seconds using the process's local time zone.
  if (localtime_r(&t, out) == nullptr) return KMR_FAILED;
  return KMR_SUCCESS;
}

// Here the argument checks come first, so a null alg or length is a bad argument even on an empty
// object. out may be null to ask only for the length.
KeyManagerResult CTimestamp::get_msgImprint(uint32_t* alg, uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CTimestamp::get_msgImprint";
  if (alg == nullptr) {
    KM_TRACE_ERROR(kTag, "pulAlg is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (tstInfo_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_tst_info is NULL!");
    return KMR_MISSING_STATE;
  }
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tstInfo_);
  if (imprint == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_TST_INFO_get_msg_imprint() failed!\n");
    return KMR_FAILED;
  }
  const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  if (algorithm == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_MSG_IMPRINT_get_algo() failed!\n");
    return KMR_FAILED;
  }
  const ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
  if (message == nullptr) {
    KM_TRACE_ERROR(kTag, "TS_MSG_IMPRINT_get_msg() failed!\n");
    return KMR_FAILED;
  }
  // The flag is written before the copy, so a caller whose buffer is too short still receives alg.
  if (const KeyManagerResult result = _ConvertOpenSSLAlgToVELK(algorithm, alg); result != KMR_SUCCESS) {
    return result;
  }
  return CopyOut(kTag, std::span(ASN1_STRING_get0_data(message), static_cast<size_t>(ASN1_STRING_length(message))), out,
                 length);
}

KeyManagerResult CTimestamp::get_cert(uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CTimestamp::get_cert";
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // This check covers both an empty object and a token that carried no certificate, and both give
  // KMR_CERTIFICATE_NOT_FOUND.
  if (signerCert_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_x509 is NULL!");
    return KMR_CERTIFICATE_NOT_FOUND;
  }
  // The certificate is re-encoded on every call, so the length query and the data read each run
  // i2d_X509. An empty result means encoding failed.
  const std::vector<uint8_t> der = EncodeDer(i2d_X509, static_cast<const X509*>(signerCert_));
  if (der.empty()) {
    KM_TRACE_ERROR(kTag, "i2d_X509() failed!");
    return KMR_CERT_DECODE_FAILED;
  }
  return CopyOut(kTag, der, out, length);
}

KeyManagerResult CTimestamp::get_signature(uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CTimestamp::get_signature";
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (signer_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_signer is NULL!");
    return KMR_MISSING_STATE;
  }
  const ASN1_OCTET_STRING* signature = signer_->enc_digest;
  // A zero-length signature value counts as a failure, not as an empty answer.
  if (signature == nullptr || ASN1_STRING_length(signature) <= 0) {
    KM_TRACE_ERROR(kTag, "signer->enc_digest or signer->enc_digest->data is NULL!");
    return KMR_FAILED;
  }
  return CopyOut(kTag, std::span(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature))),
                 out, length);
}

KeyManagerResult CTimestamp::get_timestamp(uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CTimestamp::get_timestamp";
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!response_) {
    KM_TRACE_ERROR(kTag, "m_ts is NULL!");
    return KMR_MISSING_STATE;
  }
  // Re-encodes the held response on each call instead of keeping the input bytes.
  const std::vector<uint8_t> der = EncodeDer(i2d_TS_RESP, static_cast<const TS_RESP*>(response_.get()));
  if (der.empty()) {
    KM_TRACE_ERROR(kTag, "i2d_TS_RESP() failed!");
    return KMR_FAILED;
  }
  return CopyOut(kTag, der, out, length);
}

}  // namespace tessmoor
