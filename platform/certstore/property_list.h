// The "Blob" value of a stored certificate: a list of property records
// (u32 id, u32 1, u32 length, bytes; little-endian) holding the DER
// certificate and its key-provider record.
#ifndef VELK_PLATFORM_CERTSTORE_PROPERTY_LIST_H
#define VELK_PLATFORM_CERTSTORE_PROPERTY_LIST_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::cert {

inline constexpr std::uint32_t kCertificateRecord = 0x20;
inline constexpr std::uint32_t kKeyProvRecord = 2;

// The key-provider property as kept: texts are UTF-16.
struct KeyProvInfo {
  std::u16string container;
  std::u16string provider;
  std::uint32_t providerType = 0;
  std::uint32_t flags = 0;
  std::uint32_t keySpec = 0;

  bool operator==(const KeyProvInfo&) const = default;
};

struct StoredCertificate {
  std::vector<std::uint8_t> der;
  std::optional<KeyProvInfo> keyProv;
};

std::vector<std::uint8_t> EncodePropertyList(const StoredCertificate& cert);
// Empty when the list is malformed or holds no certificate; records of other
// ids are skipped.
std::optional<StoredCertificate> DecodePropertyList(std::span<const std::uint8_t> blob);

}  // namespace velk::cert

#endif
