/*
 * Encodes and decodes a stored certificate as a list of records: u32 id, u32 1, u32 length, then
 * the bytes, all little-endian. The encoder writes the key-provider record first when there is
 * one, then the certificate. The decoder walks the records in any order and keeps the last one of
 * each known id. It fails on truncation, on a malformed key-provider record, or when no
 * certificate record appears.
 */
#include "property_list.h"

namespace velk::cert {
namespace {

// Lowest byte first; 0x12345678 becomes 78 56 34 12.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getU32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  // Assembles the value from the highest byte down; the caller must ensure at + 4 <= in.size().
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// Each unit is written low byte first, then two zero bytes close the text; "AB" becomes 41 00 42
// 00 00 00.
void putText(std::vector<std::uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// Reads a NUL-terminated UTF-16LE text at pos; false when it runs off the end.
bool getText(std::span<const std::uint8_t> in, std::size_t& pos, std::u16string& text) {
  text.clear();
  // A lone trailing odd byte is never read, and running out before a zero unit returns false.
  while (pos + 2 <= in.size()) {
    const auto c = static_cast<char16_t>(in[pos] | (in[pos + 1] << 8));
    pos += 2;
    if (c == 0) return true;
    text.push_back(c);
  }
  return false;
}

void putRecord(std::vector<std::uint8_t>& out, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  putU32(out, id);
  // The second field is always 1; DecodePropertyList never reads it.
  putU32(out, 1);
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<KeyProvInfo> decodeKeyProv(std::span<const std::uint8_t> in) {
  // A 12-byte head (provider type, flags, key spec) comes before the container and provider texts.
  // Any bytes after the provider's terminator are ignored.
  if (in.size() < 12) return std::nullopt;
  KeyProvInfo info;
  info.providerType = getU32(in, 0);
  info.flags = getU32(in, 4);
  info.keySpec = getU32(in, 8);
  std::size_t pos = 12;
  if (!getText(in, pos, info.container) || !getText(in, pos, info.provider)) return std::nullopt;
  return info;
}

}  // namespace

std::vector<std::uint8_t> EncodePropertyList(const StoredCertificate& cert) {
  std::vector<std::uint8_t> out;
  if (cert.keyProv) {
    std::vector<std::uint8_t> record;
    putU32(record, cert.keyProv->providerType);
    putU32(record, cert.keyProv->flags);
    putU32(record, cert.keyProv->keySpec);
    putText(record, cert.keyProv->container);
    putText(record, cert.keyProv->provider);
    putRecord(out, kKeyProvRecord, record);
  }
  putRecord(out, kCertificateRecord, cert.der);
  return out;
}

std::optional<StoredCertificate> DecodePropertyList(std::span<const std::uint8_t> blob) {
  StoredCertificate cert;
  bool haveCert = false;
  std::size_t pos = 0;
  while (pos < blob.size()) {
    // Fewer than 12 bytes left cannot hold a record header, so the list is malformed.
    if (blob.size() - pos < 12) return std::nullopt;
    const std::uint32_t id = getU32(blob, pos);
    const std::uint32_t length = getU32(blob, pos + 8);
    pos += 12;
    // Checked against the remaining count rather than pos + length, so a huge length cannot wrap
    // around.
    if (length > blob.size() - pos) return std::nullopt;
    const auto bytes = blob.subspan(pos, length);
    pos += length;
    if (id == kCertificateRecord) {
      // A later certificate record replaces an earlier one.
      cert.der.assign(bytes.begin(), bytes.end());
      haveCert = true;
    } else if (id == kKeyProvRecord) {
      cert.keyProv = decodeKeyProv(bytes);
      if (!cert.keyProv) return std::nullopt;
    }
  }
  // Without a certificate record the list is refused, even if other records parsed.
  if (!haveCert) return std::nullopt;
  return cert;
}

}  // namespace velk::cert
