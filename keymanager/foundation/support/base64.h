// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
#ifndef TESSMOOR_FOUNDATION_SUPPORT_BASE64_H
#define TESSMOOR_FOUNDATION_SUPPORT_BASE64_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {

// Characters of the Base64 text of n bytes: 4 for every started group of 3.
constexpr size_t Base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

std::string Base64Encode(std::span<const uint8_t> bytes);

// Blanks, tabs, carriage returns and line feeds are skipped. "=" pads the
// last group; after it only more padding and blanks may follow. A final
// group of two or three characters gives one or two bytes, padded or not.
// Empty (nullopt) for any other character, a "=" that starts a group or
// stands alone in its second place, and a single leftover character.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace tessmoor

#endif
