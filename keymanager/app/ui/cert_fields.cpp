/*
 * Turns a certificate into the texts the windows show: a six-column row for the main list and the
 * name–value pairs of the view. Both read through getters that fill caller buffers and report a
 * length. The helpers cut each buffer at that length or 256, whichever is smaller, and strip
 * trailing NULs. A failed getter leaves its value empty, or in the view drops the optional rows.
 */
#include "app/ui/cert_fields.h"

#include "foundation/crypto/algorithm_ids.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tessmoor::app {
namespace {

constexpr uint32_t kMaxName = 256;

// Tries a 256-character buffer first. On failure only a full name (attribute null) is retried: the
// length is asked for with a null buffer and the name read into a string of that size. A failed or
// zero-length reply, or any named attribute such as "CN", gives an empty string.
std::u16string Name(CX509Certificate& cert, bool subject, const char* attribute) {
  char16_t text[kMaxName] = {};
  uint32_t length = kMaxName;
  const KeyManagerResult result = subject ? cert.get_SubjectName(attribute, text, &length)
                                          : cert.get_IssuerName(attribute, text, &length);
  if (result != KMR_SUCCESS) {
    // A long full name: ask for its length first.
    uint32_t needed = 0;
    if ((subject ? cert.get_SubjectName(attribute, nullptr, &needed)
                 : cert.get_IssuerName(attribute, nullptr, &needed)) != KMR_SUCCESS ||
        needed == 0 || attribute != nullptr) {
      return {};
    }
    std::u16string full(needed, u'\0');
    if ((subject ? cert.get_SubjectName(nullptr, full.data(), &needed)
                 : cert.get_IssuerName(nullptr, full.data(), &needed)) != KMR_SUCCESS) {
      return {};
    }
    full.resize(needed);
    while (!full.empty() && full.back() == u'\0') full.pop_back();
    return full;
  }
  std::u16string value(text, std::min(length, kMaxName));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

const char16_t* DigestName(uint32_t flag) {
  switch (flag) {
    case ALG_DIGEST_MD5: return u"MD5";
    case ALG_DIGEST_SHA1: return u"SHA1";
    case ALG_DIGEST_SHA256: return u"SHA256";
    case ALG_DIGEST_SHA384: return u"SHA384";
    case ALG_DIGEST_SHA512: return u"SHA512";
    case ALG_DIGEST_SM3: return u"SM3";
    // Unknown digest flags show as an empty value.
    default: return u"";
  }
}

std::u16string Date(const FILETIME& ft, bool withTime) {
  // FILETIME counts 100 ns ticks since 1601. Dividing by 10,000,000 gives seconds, and subtracting
  // 11644473600 moves them to the Unix epoch, so 116444736000000000 ticks prints as 1970-01-01.
  // The time is appended only when asked.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::time_t seconds = static_cast<std::time_t>(static_cast<int64_t>(ticks / 10000000) - 11644473600LL);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  if (withTime) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  }
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string Trimmed(const char16_t* text, uint32_t length) {
  std::u16string value(text, std::min(length, kMaxName));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

std::u16string Attribute(CX509Certificate& cert) {
  ExtensionValue value;
  if (cert.get_ExtensionByOid(kCertAttributeOid, value) != KMR_SUCCESS || value.kind != ExtensionValue::Kind::Text) {
    return {};
  }
  return value.text;
}

}  // namespace

std::array<std::u16string, 6> CertificateRow(CX509Certificate& cert, Language language) {
  // A usage of exactly 1 is shown as a signing certificate. Anything else, including the 0 left
  // when get_KeyUsage fails, is shown as an exchange certificate.
  uint32_t usage = 0;
  cert.get_KeyUsage(&usage);
  FILETIME from, to;
  const bool dated = cert.get_ValidDate(&from, &to) == KMR_SUCCESS;
  return {Text(usage == 1 ? IDS_SIGN_CERT : IDS_EXCH_CERT, language),
          Name(cert, true, "CN"),
          Name(cert, false, "CN"),
          dated ? Date(from, false) : u"",
          dated ? Date(to, false) : u"",
          Attribute(cert)};
}

std::vector<std::pair<std::u16string, std::u16string>> CertificateFields(CX509Certificate& cert,
                                                                         Language language) {
  const bool zh = language == Language::Chinese;
  // Validity, digest and key-identifier rows appear only when their getter succeeds. Serial,
  // subject, issuer, key type, usage and attribute rows are always present, empty when unknown.
  std::vector<std::pair<std::u16string, std::u16string>> fields;
  char16_t serial[kMaxName] = {};
  uint32_t serialLength = kMaxName;
  fields.emplace_back(zh ? u"序列号" : u"Serial number",
                      cert.get_SN(serial, &serialLength) == KMR_SUCCESS ? Trimmed(serial, serialLength) : u"");
  fields.emplace_back(zh ? u"主题" : u"Subject", Name(cert, true, nullptr));
  fields.emplace_back(zh ? u"颁发者" : u"Issuer", Name(cert, false, nullptr));
  FILETIME from, to;
  if (cert.get_ValidDate(&from, &to) == KMR_SUCCESS) {
    fields.emplace_back(zh ? u"有效期自" : u"Valid from", Date(from, true));
    fields.emplace_back(zh ? u"有效期至" : u"Valid to", Date(to, true));
  }
  uint32_t type = 0;
  cert.get_KeyType(&type);
  fields.emplace_back(zh ? u"公钥算法" : u"Public key", type == 1 ? u"RSA" : type == 2 ? u"SM2/ECC" : u"");
  uint32_t usage = 0;
  cert.get_KeyUsage(&usage);
  fields.emplace_back(zh ? u"密钥用途" : u"Key usage", Text(usage == 1 ? IDS_SIGN_CERT : IDS_EXCH_CERT, language));
  uint32_t digest = 0;
  if (cert.get_DigestAlg(&digest) == KMR_SUCCESS) {
    fields.emplace_back(zh ? u"签名摘要算法" : u"Signature digest", DigestName(digest));
  }
  char16_t keyId[kMaxName] = {};
  uint32_t keyIdLength = kMaxName;
  if (cert.get_KeyIdentifier(keyId, &keyIdLength) == KMR_SUCCESS) {
    fields.emplace_back(zh ? u"使用者密钥标识符" : u"Subject key identifier", Trimmed(keyId, keyIdLength));
  }
  fields.emplace_back(Text(IDS_COLUMN_ATTRIBUTE, language), Attribute(cert));
  return fields;
}

}  // namespace tessmoor::app
