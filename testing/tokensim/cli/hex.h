// Hex text to bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tokensim::cli {

// Hex digits (either case, no separators) to bytes; nullopt for an odd count
// or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

}  // namespace tokensim::cli
