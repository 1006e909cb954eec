// The wrapped-key record from outside, as C_UnwrapKey reads it once the
// wrapped bytes are deciphered: an attribute count, then type, length and
// value of each attribute (32-bit little-endian). The input is the
// deciphered record. A record whose counts and lengths stay within the data
// is accepted, and wrapping its attributes again gives the record's bytes
// (bytes after the last attribute are not part of the record); any other is
// refused with CKR_WRAPPED_KEY_INVALID, the output list untouched. The input
// sits in a buffer of its exact size, so a read past it stops the run.
#include "key_wrapping.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace halvex;

uint32_t word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The record's length, counted independently of the module: nullopt when a
// count or length runs past the data.
std::optional<size_t> recordLength(const uint8_t* data, size_t size) {
  if (size < 4) return std::nullopt;
  const uint32_t count = word(data);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 8) return std::nullopt;
    const uint32_t length = word(data + at + 4);
    at += 8;
    if (size - at < length) return std::nullopt;
    at += length;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<size_t> expected = recordLength(data, size);
  // A list the parse must leave alone when it refuses.
  const ATTRIBUTE_LIST before = {Attribute{CKA_LABEL, {'k', 'e', 'p', 't'}}};
  ATTRIBUTE_LIST attributes = before;
  const CK_RV rv = CII_DerStringToAttributeList(std::span<const uint8_t>(data, size), &attributes);
  if (rv != CKR_OK) {
    if (rv != CKR_WRAPPED_KEY_INVALID || expected) abort();
    if (attributes.size() != 1 || attributes[0].type != before[0].type ||
        attributes[0].value != before[0].value)
      abort();
    return 0;
  }
  if (!expected) abort();
  if (attributes.size() != word(data)) abort();
  // Wrapped again: the same bytes, the record and nothing after it.
  const std::vector<uint8_t> again = CII_AttributeListToString(attributes);
  if (again.size() != *expected || std::memcmp(again.data(), data, again.size()) != 0) abort();
  return 0;
}
