// CryptEncodeObject: X.509 names and UTC times as DER.
#include "encode_object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velk::capi {
namespace {

// The characters a PrintableString may hold.
bool Printable(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr(" '()+,-./:=?", c) != nullptr;
}

// FILETIME counts 100-nanosecond ticks from 1601. The offset is the number of seconds from 1601 to
// 1970.
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;

}  // namespace

// The error starts as invalid parameter, so each early return reports it unless a more specific
// one is set. A name with no RDNs encodes as the empty SEQUENCE 30 00.
std::optional<der::Bytes> EncodeName(const CERT_NAME_INFO& name, std::uint32_t* error) {
  *error = VELK_ERROR_INVALID_PARAMETER;
  if (name.cRDN != 0 && name.rgRDN == nullptr) return std::nullopt;
  der::Bytes rdns;
  for (DWORD i = 0; i < name.cRDN; ++i) {
    const CERT_RDN& rdn = name.rgRDN[i];
    // An RDN without any attribute is rejected.
    if (rdn.cRDNAttr == 0 || rdn.rgRDNAttr == nullptr) return std::nullopt;
    // A SET OF is ordered by its encodings.
    std::vector<der::Bytes> attributes;
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      const std::optional<der::Bytes> oid = der::Oid(attr.pszObjId);
      // OID text that is null or not dotted numeric fails. An empty value is allowed.
      if (!oid || (attr.Value.cbData != 0 && attr.Value.pbData == nullptr)) return std::nullopt;
      const std::span<const std::uint8_t> text(attr.Value.pbData, attr.Value.cbData);
      std::uint8_t tag = 0;
      // PrintableString values are checked byte by byte and UTF-8 values are not checked. Any
      // other value type fails with CRYPT_E_BAD_ENCODE.
      if (attr.dwValueType == CERT_RDN_PRINTABLE_STRING) {
        for (const std::uint8_t c : text) {
          if (!Printable(c)) {
            *error = CRYPT_E_INVALID_PRINTABLE_STRING;
            return std::nullopt;
          }
        }
        tag = der::kPrintableString;
      } else if (attr.dwValueType == CERT_RDN_UTF8_STRING) {
        tag = der::kUtf8String;
      } else {
        *error = CRYPT_E_BAD_ENCODE;
        return std::nullopt;
      }
      // Each attribute is written as SEQUENCE { OID, tagged string }.
      attributes.push_back(der::Tlv(der::kSequence, der::Join({*oid, der::Tlv(tag, text)})));
    }
    // Attributes are sorted by comparing their whole encodings byte by byte, so one RDN's
    // attributes may come out in a different order than given.
    std::sort(attributes.begin(), attributes.end());
    der::Bytes set;
    for (const der::Bytes& a : attributes) set.insert(set.end(), a.begin(), a.end());
    const der::Bytes encoded = der::Tlv(der::kSet, set);
    rdns.insert(rdns.end(), encoded.begin(), encoded.end());
  }
  *error = 0;
  return der::Tlv(der::kSequence, rdns);
}

std::optional<der::Bytes> EncodeUtcTime(const velk_filetime& time) {
  // Example: 116444736000000000 ticks give 11644473600 seconds, which is Unix time 0, written as
  // 700101000000Z. Sub-second ticks are dropped.
  const std::uint64_t ticks = std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
  const std::uint64_t seconds = ticks / kTicksPerSecond;
  const std::int64_t unixSeconds =
      static_cast<std::int64_t>(seconds) - static_cast<std::int64_t>(kSecondsFrom1601To1970);
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  const int year = tm.tm_year + 1900;
  // UTCTime's two-digit year covers only 1950 to 2049. Any other year gives an empty result, which
  // velk_CryptEncodeObject reports as CRYPT_E_BAD_ENCODE.
  if (year < 1950 || year > 2049) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return der::Tlv(der::kUtcTime,
                  {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)});
}

BOOL PutEncoded(const der::Bytes& bytes, BYTE* out, DWORD* capacity) {
  // A null buffer is a size query: it succeeds and stores the needed size.
  if (out == nullptr) {
    *capacity = static_cast<DWORD>(bytes.size());
    return TRUE;
  }
  // If the buffer is too small, the needed size is stored, nothing is written, and the call fails
  // with ERROR_MORE_DATA.
  if (*capacity < bytes.size()) {
    *capacity = static_cast<DWORD>(bytes.size());
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *capacity = static_cast<DWORD>(bytes.size());
  return TRUE;
}

}  // namespace velk::capi

extern "C" VELK_API BOOL velk_CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const void* pvStructInfo, BYTE* pbEncoded,
                                                DWORD* pcbEncoded) {
  // The X.509 ASN encoding bit must be present, along with the struct and size pointers.
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvStructInfo == nullptr ||
      pcbEncoded == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<velk::capi::der::Bytes> encoded;
  std::uint32_t error = CRYPT_E_BAD_ENCODE;
  // Struct types are compared as pointer values, so only these exact constants match. Any other
  // type leaves encoded empty and fails with CRYPT_E_BAD_ENCODE.
  if (lpszStructType == VELK_X509_NAME) {
    encoded = velk::capi::EncodeName(*static_cast<const CERT_NAME_INFO*>(pvStructInfo), &error);
  } else if (lpszStructType == PKCS_UTC_TIME) {
    encoded = velk::capi::EncodeUtcTime(*static_cast<const velk_filetime*>(pvStructInfo));
  }
  if (!encoded) {
    velk_set_last_error(error);
    return FALSE;
  }
  return velk::capi::PutEncoded(*encoded, pbEncoded, pcbEncoded);
}
