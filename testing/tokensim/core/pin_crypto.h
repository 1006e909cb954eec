// The card's half of the PIN protection: PIN keys, PIN blocks and the
// 4-byte MAC that guards the protected (CLA 84) commands. The host computes
// the same values; the card only ever stores PIN keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sm4.h"

namespace tokensim {

inline constexpr std::size_t kMacSize = 4;

// The first 16 bytes of SHA-1 over the PIN text; nullopt when OpenSSL fails.
std::optional<Sm4Key> pinKeyOf(std::span<const std::uint8_t> pin);

// [length low][length high][data][80][00 ...] up to the next multiple of 16
// (a whole 80 00 .. block when the length field and data fill blocks exactly).
std::vector<std::uint8_t> pinBlockOf(std::span<const std::uint8_t> data);
// The data of a decrypted PIN block; nullopt when the length field or the
// padding does not fit the block exactly.
std::optional<std::vector<std::uint8_t>> pinBlockData(std::span<const std::uint8_t> block);

// The IV of a protected command: the challenge followed by zero bytes.
std::array<std::uint8_t, 16> macIvOf(std::span<const std::uint8_t> challenge);

// SM4-CBC under `key` and `iv` over `data` padded with 80 00 .. (a whole
// block when it is a multiple of 16 already); the first four bytes of the
// last cipher block.
std::optional<std::array<std::uint8_t, kMacSize>> pinMacOf(std::span<const std::uint8_t, 16> key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<const std::uint8_t> data);

}  // namespace tokensim
