// Writing DER: a tag, the definite length and the content.
#pragma once

#include <openssl/objects.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::capi::der {

using Bytes = std::vector<std::uint8_t>;

// Universal tags. kContext0 is the constructed, context-specific tag [0].
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kContext0 = 0xA0;

// Lengths below 0x80 take one byte. Longer ones write 0x80 plus the byte count, then the length's
// minimal big-endian bytes. For example, 300 content bytes under kSequence begin 30 82 01 2C.
inline Bytes Tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes length;
    for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Concatenates already encoded elements in the order given, such as an OID and its value inside a
// SEQUENCE.
inline Bytes Join(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The encoded object identifier of dotted text; empty when it is not one.
inline std::optional<Bytes> Oid(const char* dotted) {
  // i2d_ASN1_OBJECT runs twice: first with no output to get the size, then to write. Only dotted
  // numeric text is accepted, and the object is freed on every path after it is created.
  if (dotted == nullptr) return std::nullopt;
  ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
  if (object == nullptr) return std::nullopt;
  const int size = i2d_ASN1_OBJECT(object, nullptr);
  std::optional<Bytes> out;
  if (size > 0) {
    out.emplace(static_cast<std::size_t>(size));
    unsigned char* p = out->data();
    i2d_ASN1_OBJECT(object, &p);
  }
  ASN1_OBJECT_free(object);
  return out;
}

}  // namespace velk::capi::der
