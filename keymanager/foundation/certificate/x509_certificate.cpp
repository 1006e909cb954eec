/*
 * Wraps one certificate-store context and answers the key manager's questions about it. Each call
 * parses the context into an OpenSSL X509 through Parsed, then copies text results out as UTF-16
 * through CopyOut, CopyText or CheckOutLength. The context is the only certificate state the
 * getters share, so FromBuffer or FromContext must succeed first; until then the getters fail.
 * Provider and container names recorded by set_ProviderInfo are kept beside the context and are
 * read back in preference to the context's key-provider property. get_ValidType runs the time,
 * chain and revocation checks in that order and stops at the first one that sets a status bit; the
 * chain check walks issuers found by FindIssuer and requires each issuer's key to be in the
 * trusted issuer lists.
 */
#include "foundation/certificate/x509_certificate.h"

#include "foundation/certificate/trusted_issuer_keys.h"
#include "foundation/certificate/x509_names.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/signeddata/asn1_time.h"
#include "foundation/support/code_page.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace tessmoor {
namespace {

// Key-provider type written into the provider-info record by set_ProviderInfo; it is the only type
// this file ever writes.
constexpr uint32_t kProvRsaFull = 1;
constexpr int64_t kFileTimeEpochOffset = 11644473600;  // seconds from 1601 to 1970
// Bounds the issuer walk in _CheckCertSignatureAndIssuer, so certificates that issue each other in
// a loop end with CERT_STATUS_NO_ISSUER after 16 steps instead of looping forever.
constexpr int kMaxChainDepth = 16;

// Two upper-case digits per byte, high nibble first, with no separators: bytes 0x0A 0xFF give
// u"0AFF". Used for the serial number and the key identifier.
std::u16string Hex(const uint8_t* bytes, size_t length) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Lower-case counterpart of Hex, giving the form the trusted issuer lists are kept in, so a key's
// bit string can be looked up there as text.
std::string LowerHex(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Shared too-small message for each LengthLog; the %x receives the length requested.
constexpr const char* kTooSmall = "lpOrgData buffer is too small! Request length is:0x%x";

// Copies a text with its terminator under the length rule (lengths in
// characters, the terminator counted). The stored length counts the
// terminator when withTerminator is set.
KeyManagerResult CopyText(const LengthLog& log, const std::u16string& text, char16_t* out, uint32_t* length,
                          bool withTerminator, int line = __builtin_LINE()) {
  // The span reaches one past size() to take in the terminator: for u"ab" it covers three
  // characters, and the stored length is 3 with the terminator counted or 2 without.
  const std::span<const char16_t> whole(text.c_str(), text.size() + 1);
  return CopyOut(log, whole, out, length, static_cast<uint32_t>(withTerminator ? whole.size() : text.size()), line);
}

// Dotted numeric form, because the last argument 1 forbids names; an error or a text that does not
// fit in 128 bytes gives an empty string, which then matches no OID compared against it.
std::string OidText(const ASN1_OBJECT* obj) {
  char buffer[128];
  const int length = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
  return length > 0 && static_cast<size_t>(length) < sizeof buffer ? buffer : "";
}

// Seconds since 1970 from the certificate time; ok is false unless the converter reports
// ASN1_TIME_OK, and callers must not use the value in that case.
int64_t ToSeconds(const ASN1_TIME* time, bool& ok) {
  int error = 0;
  const int64_t seconds = _ConvertGeneralizedToTime(time, &error);
  ok = error == ASN1_TIME_OK;
  return seconds;
}

FILETIME ToFileTime(int64_t seconds) {
  // Shifts to the 1601 epoch, then scales to 100-nanosecond ticks: 0 seconds gives 11644473600 ×
  // 10^7 = 116444736000000000 ticks, which is then split into its low and high 32 bits.
  const auto ticks = static_cast<uint64_t>((seconds + kFileTimeEpochOffset) * 10000000);
  return FILETIME{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

// Empty when the certificate has no public-key bit string; an empty text then matches no trusted
// key.
std::string KeyBitsHex(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) return {};
  return LowerHex(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)));
}

// An issuer name equal to the subject name is treated as the end of a chain; no signature is
// checked here.
bool SelfIssued(X509* cert) { return X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) == 0; }


}  // namespace

// Each call parses the context anew into an owned X509, so results always follow the current
// context; returns null when no certificate is loaded.
X509Ptr CX509Certificate::Parsed(const char* tag) const {
  if (!context_) {
    KM_TRACE_ERROR(tag, "m_hCertContext is NULL!");
    return nullptr;
  }
  return ToX509(context_.get());
}

KeyManagerResult CX509Certificate::FromBuffer(const uint8_t* der, uint32_t length) {
  static constexpr const char* kTag = "CX509Certificate::FromBuffer";
  // Checked before the store call, so a null or empty buffer never reaches velk_cert_create.
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpCert or dwLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const velk_cert_context* ctx = velk_cert_create(der, length);
  if (ctx == nullptr) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertCreateCertificateContext() failed! ulRes=0x%x", err);
    // The store's own error code is returned as the result, not a KMR value.
    return err;
  }
  // The old context is released only after the new one exists, so a failed load keeps the previous
  // certificate.
  context_.reset(ctx);
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::FromContext(const velk_cert_context* ctx) {
  static constexpr const char* kTag = "CX509Certificate::FromContext";
  if (ctx == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertContext is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // context_ owns and later releases the duplicate, not ctx itself.
  const velk_cert_context* copy = velk_cert_duplicate(ctx);
  if (copy == nullptr) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertDuplicateCertificateContext() failed! ulRes=0x%x", err);
    return err;
  }
  context_.reset(copy);
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::ToBuffer(uint8_t* out, uint32_t* length) const {
  static constexpr const char* kTag = "CX509Certificate::ToBuffer";
  if (!context_) {
    KM_TRACE_ERROR(kTag, "m_hCertContext is NULL!");
    return KMR_MISSING_STATE;
  }
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  uint32_t size = 0;
  // The encoding lives in the context; CopyOut copies size bytes, and a null out asks only for the
  // length.
  const uint8_t* der = velk_cert_encoded(context_.get(), &size);
  // A copy leaves the caller's length as it was.
  return CopyOut(LengthLog{kTag, "Return requested length:0x%x", kTooSmall}, std::span(der, size), out, length,
                 *length);
}

KeyManagerResult CX509Certificate::set_ProviderInfo(const char* provider, const char* container) {
  static constexpr const char* kTag = "CX509Certificate::set_ProviderInfo";
  // A provider name is required; a null container is treated as an empty one.
  if (provider == nullptr || provider[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsProv is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const std::string_view containerText = container != nullptr ? container : "";
  // Both names are limited to kMaxProviderName (127) bytes, checked before anything is stored.
  if (std::strlen(provider) > kMaxProviderName || containerText.size() > kMaxProviderName) {
    KM_TRACE_ERROR(kTag, "Provider or container name is too long!");
    return KMR_BAD_ARGUMENT;
  }
  if (!context_) {
    KM_TRACE_ERROR(kTag, "m_hCertContext is NULL!");
    return KMR_MISSING_STATE;
  }
  // The names are recorded before the key usage is read, so they stay set even if a later step
  // fails, and ProviderText will return them.
  provider_ = provider;
  container_ = containerText;
  // Starts at 0 because get_KeyUsage leaves it untouched when the certificate has no key-usage
  // extension; 0 then selects a key-exchange key.
  uint32_t usage = 0;
  if (const KeyManagerResult result = get_KeyUsage(&usage); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_KeyUsage() failed! ulRes=0x%x", result);
    return result;
  }
  // A name that cannot be converted becomes empty rather than failing the call.
  const std::u16string containerWide = CodePageToWide(container_, CodePage::Ansi).value_or(u"");
  const std::u16string providerWide = CodePageToWide(provider_, CodePage::Ansi).value_or(u"");
  // Usage 1 marks a signature key; every other value, 2 included, marks a key-exchange key.
  const velk_cert_key_prov_info info{reinterpret_cast<const uint16_t*>(containerWide.c_str()),
                                     reinterpret_cast<const uint16_t*>(providerWide.c_str()), kProvRsaFull,
                                     VELK_CERT_SET_KEY_PROV_HANDLE_PROP_ID,
                                     usage == 1 ? static_cast<uint32_t>(VELK_AT_SIGNATURE)
                                                : static_cast<uint32_t>(VELK_AT_KEYEXCHANGE)};
  // The setter signals success with 1; any other value counts as failure, and the store's last
  // error is returned.
  if (velk_cert_set_property(context_.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != 1) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertSetCertificateContextProperty() failed! ulRes=0x%x", err);
    return err;
  }
  return KMR_SUCCESS;
}

// Shared body of get_ProviderName and get_Container; the provider flag picks which of the two
// names is read.
KeyManagerResult CX509Certificate::ProviderText(const char* tag, bool provider, char16_t* out, uint32_t* length) {
  if (!context_) {
    KM_TRACE_ERROR(tag, "m_hCertContext is NULL!");
    return KMR_MISSING_STATE;
  }
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  // A name recorded by set_ProviderInfo takes priority over the context property, so the store is
  // asked only when nothing was recorded.
  const std::string& recorded = provider ? provider_ : container_;
  std::u16string text;
  if (!recorded.empty()) {
    KM_TRACE(tag, "Container was set, container is:%s", recorded.c_str());
    text = CodePageToWide(recorded, CodePage::Ansi).value_or(u"");
  } else {
    uint32_t size = 0;
    // The first call only learns the property size; a certificate with no provider-info property
    // fails here.
    if (velk_cert_get_property(context_.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 1) {
      const uint32_t err = velk_get_last_error();
      KM_TRACE_ERROR(tag, "CertGetCertificateContextProperty() failed! ulRes=0x%x", err);
      return err;
    }
    // Rounded up to whole 8-byte words so the record can be read through a typed pointer: size 13
    // gives 2 words, or 16 bytes.
    std::vector<uint64_t> buffer((size + 7) / 8);  // aligned for the record
    if (velk_cert_get_property(context_.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size) != 1) {
      const uint32_t err = velk_get_last_error();
      KM_TRACE_ERROR(tag, "CertGetCertificateContextProperty() failed! ulRes=0x%x", err);
      return err;
    }
    const auto* info = reinterpret_cast<const velk_cert_key_prov_info*>(buffer.data());
    const uint16_t* name = provider ? info->provider_name : info->container_name;
    // Copies the 16-bit name up to its zero terminator; a null name leaves the text empty.
    for (; name != nullptr && *name != 0; ++name) text += static_cast<char16_t>(*name);
    KM_TRACE(tag, "Container has get from certificate, container is:%s",
             WideToCodePage(text, CodePage::Utf8).value_or("").c_str());
  }
  // An empty provider name returns success without touching out or length. An empty container
  // still goes through CopyText and gives only the terminator.
  if (provider && text.empty()) return KMR_SUCCESS;
  // The stored length counts the terminator here, unlike in get_SubjectName.
  return CopyText(LengthLog{tag, provider ? "Provider name length:0x%x" : "Container length:0x%x", kTooSmall}, text, out,
                  length, true);
}

KeyManagerResult CX509Certificate::get_ProviderName(char16_t* out, uint32_t* length) {
  return ProviderText("CX509Certificate::get_ProviderName", true, out, length);
}

KeyManagerResult CX509Certificate::get_Container(char16_t* out, uint32_t* length) {
  return ProviderText("CX509Certificate::get_Container", false, out, length);
}

KeyManagerResult CX509Certificate::get_SN(char16_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CX509Certificate::get_SN";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  // The integer's encoded bytes, as CryptoAPI keeps them (a leading zero of
  // a positive number with the top bit set included).
  unsigned char* der = nullptr;
  // Encodes the serial as tag, length and content bytes into a buffer that OpenSSL allocates and
  // that is freed below.
  const int derLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &der);
  std::u16string text;
  // More than two bytes means there is at least one content byte after the tag and length. A
  // failed encoding returns a negative length and leaves the text empty, so only a terminator is
  // copied.
  if (derLength > 2) {
    const unsigned char* p = der;
    long contentLength = 0;
    int tag = 0, xclass = 0;
    // Bit 0x80 of the result flags a header error; on success p points at the content. Content is
    // capped at 255 bytes (510 hex digits): serial 0x80 encodes as 02 02 00 80 and gives u"0080".
    if ((ASN1_get_object(&p, &contentLength, &tag, &xclass, derLength) & 0x80) == 0) {
      text = Hex(p, std::min<size_t>(static_cast<size_t>(contentLength), 255));
    }
  }
  OPENSSL_free(der);
  // A copy leaves the caller's length as it was.
  return CopyOut(LengthLog{kTag, "SN length:0x%x", kTooSmall}, std::span<const char16_t>(text.c_str(), text.size() + 1),
                 out, length, *length);
}

KeyManagerResult CX509Certificate::get_KeyType(uint32_t* type) {
  static constexpr const char* kTag = "CX509Certificate::get_KeyType";
  if (type == nullptr) {
    KM_TRACE_ERROR(kTag, "pulType is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert.get()));
  // Compared as dotted OID text: type 1 for the first OID, 2 for the second and 0 for any other
  // algorithm, a missing one included. The call succeeds in every case once the certificate
  // parses.
  const std::string oid = alg != nullptr ? OidText(alg) : "";
  *type = oid == "1.2.840.113549.1.1.1" ? 1 : oid == "1.2.840.10045.2.1" ? 2 : 0;
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_KeyUsage(uint32_t* usage) {
  static constexpr const char* kTag = "CX509Certificate::get_KeyUsage";
  if (usage == nullptr) {
    KM_TRACE_ERROR(kTag, "lpUsage is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  // A decoded copy of the key-usage extension, owned here and freed once its first byte has been
  // read.
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert.get(), NID_key_usage, nullptr, nullptr));
  if (bits == nullptr) return KMR_SUCCESS;  // no extension: the caller's value stays
  // Only the first byte is read; an empty bit string counts as 0.
  const uint8_t first = ASN1_STRING_length(bits) > 0 ? ASN1_STRING_get0_data(bits)[0] : 0;
  // Bit 0x10 is tested first and wins: 0x90 gives 2, 0x80 alone gives 1, and anything else gives
  // 0.
  ASN1_BIT_STRING_free(bits);
  *usage = (first & 0x10) ? 2 : (first & 0x80) ? 1 : 0;
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_DigestAlg(uint32_t* digest) {
  static constexpr const char* kTag = "CX509Certificate::get_DigestAlg";
  if (digest == nullptr) {
    KM_TRACE_ERROR(kTag, "lpUsage is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  // The algorithm inside the signed part of the certificate, not the outer signature field.
  const X509_ALGOR* alg = X509_get0_tbs_sigalg(cert.get());
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (obj == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hCertContext->pCertInfo->SignatureAlgorithm is NULL!");
    return KMR_FAILED;
  }
  static constexpr struct {
    const char* oid;
    uint32_t flag;
  } kTable[] = {
      {"1.2.840.113549.1.1.4", ALG_DIGEST_MD5},     {"1.2.840.113549.1.1.5", ALG_DIGEST_SHA1},
      {"1.2.840.113549.1.1.11", ALG_DIGEST_SHA256}, {"1.2.840.113549.1.1.12", ALG_DIGEST_SHA384},
      {"1.2.840.113549.1.1.13", ALG_DIGEST_SHA512}, {"1.2.156.10197.1.501", ALG_DIGEST_SM3},
  };
  // Exact dotted-text match against the table; when nothing matches, *digest keeps its value and
  // KMR_NOT_SUPPORTED is returned.
  const std::string oid = OidText(obj);
  for (const auto& row : kTable) {
    if (oid == row.oid) {
      *digest = row.flag;
      return KMR_SUCCESS;
    }
  }
  KM_TRACE_ERROR(kTag, "The digest alg in certificate is not supported! alg:%s", oid.c_str());
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CX509Certificate::get_ValidDate(FILETIME* notBefore, FILETIME* notAfter) {
  static constexpr const char* kTag = "CX509Certificate::get_ValidDate";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  bool okBefore = false, okAfter = false;
  const int64_t before = ToSeconds(X509_get0_notBefore(cert.get()), okBefore);
  const int64_t after = ToSeconds(X509_get0_notAfter(cert.get()), okAfter);
  // Both bounds must parse before either output is written, so a half-read validity period never
  // reaches the caller.
  if (!okBefore || !okAfter) {
    KM_TRACE_ERROR(kTag, "The validity of the certificate cannot be read!");
    return KMR_INVALID_DATA;
  }
  // Either output may be null to skip it.
  if (notBefore != nullptr) *notBefore = ToFileTime(before);
  if (notAfter != nullptr) *notAfter = ToFileTime(after);
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_SubjectName(const char* attribute, char16_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CX509Certificate::get_SubjectName";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  const X509_NAME* name = X509_get_subject_name(cert.get());
  std::u16string text;
  // A non-empty attribute selects one attribute of the subject; a null or empty one asks for the
  // whole name as text.
  if (attribute != nullptr && attribute[0] != '\0') {
    text = FindNameAttribute(name, attribute).value_or(u"");
  } else {
    text = NameToString(name);
  }
  // A missing attribute and an empty name both come back as KMR_BAD_ARGUMENT rather than as an
  // empty result.
  if (text.empty()) {
    KM_TRACE_ERROR(kTag, "Can't find node name:%s", attribute != nullptr ? attribute : "");
    return KMR_BAD_ARGUMENT;
  }
  // The stored length leaves out the terminator, though the terminator is copied.
  return CopyText(LengthLog{kTag, "Value length:0x%x", kTooSmall}, text, out, length, false);
}

KeyManagerResult CX509Certificate::get_IssuerName(const char* attribute, char16_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CX509Certificate::get_IssuerName";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  const X509_NAME* name = X509_get_issuer_name(cert.get());
  const std::u16string whole = NameToString(name);
  // The needed length counts the terminator: a 9-character name gives 10.
  const auto wholeNeeded = static_cast<uint32_t>(whole.size() + 1);
  // The length asked and reported is the whole name's, whichever attribute
  // is then read.
  const LengthLog log{kTag, "Issuer name length:%d", kTooSmall};
  // A null buffer is answered with the whole name's length, even when an attribute was asked for.
  if (out == nullptr) return *CheckOutLength(log, wholeNeeded, out, length);
  std::u16string text = whole;
  if (attribute != nullptr && attribute[0] != '\0') {
    text = FindNameAttribute(name, attribute).value_or(u"");
    // An attribute the issuer lacks counts as success, with *length set to 0 and nothing written.
    if (text.empty()) {
      *length = 0;
      return KMR_SUCCESS;
    }
  }
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  // Checked against the attribute's own size and the whole name's size; any answer from
  // CheckOutLength is returned as it stands.
  if (const auto answered = CheckOutLength(log, needed, wholeNeeded, out, length)) return *answered;
  // The terminator is copied, but the stored length leaves it out, as in get_SubjectName.
  std::copy_n(text.c_str(), needed, out);
  *length = needed - 1;
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_KeyIdentifier(char16_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CX509Certificate::get_KeyIdentifier";
  if (!context_) {
    KM_TRACE_ERROR(kTag, "m_hCertContext is NULL!");
    return KMR_MISSING_STATE;
  }
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  uint32_t size = 0;
  std::vector<uint8_t> id;
  // The same two-call pattern as ProviderText; if either call fails, id is left empty.
  if (velk_cert_get_property(context_.get(), VELK_CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &size) == 1) {
    id.resize(size);
    if (velk_cert_get_property(context_.get(), VELK_CERT_KEY_IDENTIFIER_PROP_ID, id.data(), &size) != 1) id.clear();
  }
  // A property that is missing, unreadable or empty ends here with the store's last error.
  if (id.empty()) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertGetCertificateContextProperty() failed! ulRes=0x%x", err);
    return err;
  }
  const std::u16string text = Hex(id.data(), id.size());
  // A copy leaves the caller's length as it was.
  return CopyOut(LengthLog{kTag, "Return data length, ulDataLen=0x%x", "Buffer is too small, request length is:0x%x"},
                 std::span<const char16_t>(text.c_str(), text.size() + 1), out, length, *length);
}

KeyManagerResult CX509Certificate::get_PublicKey(PublicKeyBlob* blob) {
  static constexpr const char* kTag = "CX509Certificate::get_PublicKey";
  if (blob == nullptr) {
    KM_TRACE_ERROR(kTag, "lpPubKeyBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  // A key-usage failure aborts the call. get_KeyType's result is ignored, and any type other than
  // 2 is handled as RSA.
  uint32_t usage = 0;
  if (const KeyManagerResult result = get_KeyUsage(&usage); result != KMR_SUCCESS) return result;
  uint32_t type = 0;
  get_KeyType(&type);
  blob->keyUsage = static_cast<uint8_t>(usage);
  blob->version = 1;
  blob->reserved = 0;
  if (type == 2) {
    KM_TRACE(kTag, "This is a ECC certificate!");
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    const int length = bits != nullptr ? ASN1_STRING_length(bits) : 0;
    // Only a 65-byte uncompressed point is accepted: one 0x04 byte, then 32-byte X and Y.
    if (length != 65 || ASN1_STRING_get0_data(bits)[0] != 0x04) {
      KM_TRACE_ERROR(kTag, "ECC public key data length is incorrect! length=0x%x", static_cast<unsigned>(length));
      return KMR_INVALID_DATA;
    }
    const uint8_t* point = ASN1_STRING_get0_data(bits);
    blob->keyAlgorithm = 2;
    // The record is zeroed first, then each coordinate is copied in at offset 32, so the 32 bytes
    // before each coordinate stay zero.
    std::memset(&blob->key.sm2, 0, sizeof blob->key.sm2);
    blob->key.sm2.bitLength = 256;
    std::memcpy(blob->key.sm2.x + 32, point + 1, 32);
    std::memcpy(blob->key.sm2.y + 32, point + 33, 32);
    return KMR_SUCCESS;
  }
  KM_TRACE(kTag, "This is a RSA certificate!");
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Modulus and exponent come out as BIGNUMs that this code owns and must free.
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    KM_TRACE_ERROR(kTag, "The RSA public key cannot be read!");
    return KMR_CERT_PUBLIC_KEY_FAILED;
  }
  const int bits = BN_num_bits(n);
  const int bytes = BN_num_bytes(n);
  // The modulus must fit the 256-byte record (2048 bits) and the exponent one 32-bit word. This is
  // checked before copying, so an oversized modulus is never written into the stack buffer.
  const bool fits = bytes <= 256 && BN_num_bits(e) <= 32;
  uint8_t modulus[256] = {};
  // Big-endian and left-aligned in modulus; the numbers are freed before the size failure is
  // reported.
  if (fits) BN_bn2bin(n, modulus);
  const auto exponent = static_cast<uint32_t>(BN_get_word(e));
  BN_free(n);
  BN_free(e);
  if (!fits) {
    KM_TRACE_ERROR(kTag, "The RSA modulus is longer than 2048 bits! bits=%d", bits);
    return KMR_INVALID_DATA;
  }
  // Fields of the packed record are assigned, never bound to references.
  const uint32_t layout = blob->key.rsa.layout;
  blob->keyAlgorithm = 1;
  blob->key.rsa.bitLength = static_cast<uint32_t>(bits);
  blob->key.rsa.exponent = exponent;
  std::memset(blob->key.rsa.modulus, 0, sizeof blob->key.rsa.modulus);
  if (layout == RSA_LAYOUT_PKCS11) {
    KM_TRACE(kTag, "The RSA public key data will be set in PKCS11 formated!");
    // PKCS#11 form: big-endian from offset 0.
    std::memcpy(blob->key.rsa.modulus, modulus, static_cast<size_t>(bytes));
  } else if (layout == RSA_LAYOUT_SKF) {
    KM_TRACE(kTag, "The RSA public key data will be set in GM formated!");
    // SKF form: big-endian and right-aligned in 256 bytes, so a 1024-bit (128-byte) modulus starts
    // at offset 128.
    std::memcpy(blob->key.rsa.modulus + 256 - bytes, modulus, static_cast<size_t>(bytes));
  } else {
    KM_TRACE(kTag, "The RSA public key data will be set in CSP formated!");
    // Any other layout gets little-endian bytes from offset 0 and is relabelled CRYPTOAPI, so the
    // caller can see which form it received.
    std::reverse_copy(modulus, modulus + bytes, blob->key.rsa.modulus);
    blob->key.rsa.layout = RSA_LAYOUT_CRYPTOAPI;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_ExtensionByOid(const char* oid, ExtensionValue& value) {
  static constexpr const char* kTag = "CX509Certificate::get_ExtensionByOid";
  if (oid == nullptr || oid[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpszOid is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  // Parsing happens here so that DecodeExtensionByOid works on the X509 alone; its code is
  // returned unchanged.
  return DecodeExtensionByOid(cert.get(), oid, value);
}

// Returns success and shows nothing; owner is not used.
KeyManagerResult CX509Certificate::OpenViewDialog(void* /*owner*/) { return KMR_SUCCESS; }

KeyManagerResult CX509Certificate::_CheckCertValidTime(uint32_t& status) {
  static constexpr const char* kTag = "CX509Certificate::_CheckCertValidTime";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  bool okBefore = false, okAfter = false;
  const int64_t before = ToSeconds(X509_get0_notBefore(cert.get()), okBefore);
  const int64_t after = ToSeconds(X509_get0_notAfter(cert.get()), okAfter);
  if (!okBefore || !okAfter) {
    KM_TRACE_ERROR(kTag, "get_ValidDate() failed! ulRes = 0x%x", KMR_INVALID_DATA);
    return KMR_INVALID_DATA;
  }
  // Both sides in UTC.
  const int64_t now = SystemClockNow();
  // Both bounds are inclusive: now equal to notBefore or notAfter counts as valid. Bits are ORed
  // into status, which the caller clears, and the call still succeeds.
  if (before > now) {
    KM_TRACE_ERROR(kTag, "The certificate is not valid yet!");
    status |= CERT_STATUS_NOT_YET_VALID;
  } else if (now > after) {
    KM_TRACE_ERROR(kTag, "The certificate is expired!");
    status |= CERT_STATUS_EXPIRED;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::_CheckCertSignatureAndIssuer(uint32_t& status) {
  static constexpr const char* kTag = "CX509Certificate::_CheckCertSignatureAndIssuer";
  if (!context_) {
    KM_TRACE_ERROR(kTag, "pSubjectContext is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Works on its own reference to the context, so current can later be replaced by issuer contexts
  // without touching context_.
  CertContextPtr current(velk_cert_duplicate(context_.get()));
  X509Ptr currentCert = ToX509(current.get());
  if (!currentCert) return KMR_BAD_ARGUMENT;
  // A self-issued certificate ends the chain at once: only its key's presence in the trusted lists
  // is checked, not its signature.
  if (SelfIssued(currentCert.get())) {
    if (!IsTrustedIssuerKey(KeyBitsHex(currentCert.get()))) {
      KM_TRACE_ERROR(kTag, "_VerifyCertIssuer() failed! ulRes = 0x%x", KMR_FAILED);
      status |= CERT_STATUS_NO_ISSUER;
    }
    return KMR_SUCCESS;
  }
  // Each step finds an issuer of current, verifies current's signature with the issuer's key,
  // requires that key to be trusted, and stops at a self-issued issuer. For leaf → CA → root, step
  // 0 finds the CA and step 1 finds the root, which ends the walk with no bits set.
  for (int depth = 0; depth < kMaxChainDepth; ++depth) {
    // The first issuer found, store by store.
    CertContextPtr issuer = FindIssuer(
        current.get(), [](const velk_cert_context*) { return true; },
        [](const char* store, uint32_t err) {
          KM_TRACE_ERROR(kTag, "CertFindCertificateInStore() failed! ulRes = 0x%x (%s)", err, store);
        });
    // If no store holds an issuer, the walk ends with CERT_STATUS_NO_ISSUER.
    if (!issuer) break;
    X509Ptr issuerCert = ToX509(issuer.get());
    if (!issuerCert || VerifyCertificateSignature(currentCert.get(), X509_get0_pubkey(issuerCert.get())) != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_VerifyCertSignatureByOpenSSL() failed! ulRes = 0x%x", KMR_CERTIFICATE_SIGNATURE_INVALID);
      status |= CERT_STATUS_BAD_SIGNATURE;
      return KMR_SUCCESS;
    }
    const std::string key = KeyBitsHex(issuerCert.get());
    // Every issuer on the path, not only the root, must be in the trusted lists.
    if (!IsTrustedIssuerKey(key)) {
      KM_TRACE_ERROR(kTag, "This certificate is not a VELK CA or ROOT! PubKey = %s", key.c_str());
      status |= CERT_STATUS_UNTRUSTED_ISSUER;
      return KMR_SUCCESS;
    }
    // The root's own self-signature is not verified.
    if (SelfIssued(issuerCert.get())) return KMR_SUCCESS;
    // The issuer becomes the next certificate to check; moving both keeps the context and its
    // parsed form paired.
    current = std::move(issuer);
    currentCert = std::move(issuerCert);
  }
  KM_TRACE_ERROR(kTag, "ROOT certificate has not found!");
  status |= CERT_STATUS_NO_ISSUER;
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::_CheckCertInCRL(uint32_t& status) {
  static constexpr const char* kTag = "CX509Certificate::_CheckCertInCRL";
  X509Ptr cert = Parsed(kTag);
  if (!cert) return KMR_MISSING_STATE;
  // The helper gets this object's clock, so tests can fix when a CRL counts as stale.
  CCertCRLHelper helper(crlClock_);
  const KeyManagerResult result = helper.Initialize(context_.get());
  // Revocation is flagged as unknown and the helper's error is returned, which makes get_ValidType
  // stop.
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "CRLHelper.Initialize() failed! err = 0x%x", result);
    status |= CERT_STATUS_REVOCATION_UNKNOWN;
    return result;
  }
  // The full CRL is searched first, then the delta; a listing in either sets CERT_STATUS_REVOKED
  // once.
  for (X509_CRL* crl : {helper.FullCrl(), helper.DeltaCrl()}) {
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(crl, &entry, cert.get()) == 1) {
      status |= CERT_STATUS_REVOKED;
      break;
    }
  }
  return KMR_SUCCESS;
}

KeyManagerResult CX509Certificate::get_ValidType(uint32_t flags, uint32_t* status) {
  static constexpr const char* kTag = "CX509Certificate::get_ValidType";
  if (status == nullptr) return KMR_BAD_ARGUMENT;
  if (!context_) {
    KM_TRACE_ERROR(kTag, "m_hCertContext is NULL!");
    return KMR_MISSING_STATE;
  }
  *status = 0;
  // Status starts at 0, and each check ORs its bits in. The first check that sets any bit stops
  // the rest, so flags 0x7 on an expired certificate give 0x2 with the chain and CRL never
  // checked.
  if (flags & CERT_CHECK_TIME) {
    // A hard failure of a check is returned as the result, while a certificate that fails a check
    // still gives KMR_SUCCESS with bits set in status.
    if (const KeyManagerResult result = _CheckCertValidTime(*status); result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_CheckCertValidTime() failed! ulRes = 0x%x", result);
      return result;
    }
    if (*status != 0) {
      KM_TRACE_ERROR(kTag, "This certificate is not in valid time!");
      return KMR_SUCCESS;
    }
  }
  if (flags & CERT_CHECK_CHAIN) {
    if (const KeyManagerResult result = _CheckCertSignatureAndIssuer(*status); result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_CheckCertSignatureAndIssuer() failed! ulRes = 0x%x", result);
      return result;
    }
    if (*status != 0) {
      KM_TRACE_ERROR(kTag, "This certificate has no valid signature or issuer!");
      return KMR_SUCCESS;
    }
  }
  // Revocation is consulted only after the time and chain checks have passed.
  if (flags & CERT_CHECK_CRL) {
    if (const KeyManagerResult result = _CheckCertInCRL(*status); result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_CheckCertInCRL() failed! ulRes = 0x%x", result);
      return result;
    }
    if (*status != 0) {
      KM_TRACE_ERROR(kTag, "This certificate is revoked!");
      return KMR_SUCCESS;
    }
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
