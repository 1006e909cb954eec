// The SM2 Z value of GM/T 0003: the hash of the signer's identity and public
// key that starts an SM3 digest for signing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tokensim {

inline constexpr std::size_t kSm2CoordinateSize = 32;

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the ID's bit
// length in two bytes, big-endian. nullopt when (x, y) is not a point of the
// curve, the ID is longer than ENTL can count, or the library fails.
std::optional<std::array<std::uint8_t, 32>> sm2Z(std::span<const std::uint8_t, kSm2CoordinateSize> x,
                                                 std::span<const std::uint8_t, kSm2CoordinateSize> y,
                                                 std::span<const std::uint8_t> id);

}  // namespace tokensim
