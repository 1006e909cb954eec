// SM4 on OpenSSL: ECB both ways and CBC encryption, whole blocks only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tokensim {

inline constexpr std::size_t kSm4Block = 16;

using Sm4Key = std::array<std::uint8_t, 16>;

// Each returns nullopt when the input is not a multiple of the block size or
// OpenSSL fails.
std::optional<std::vector<std::uint8_t>> sm4EcbEncrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> sm4EcbDecrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t> cipher);
std::optional<std::vector<std::uint8_t>> sm4CbcEncrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t, 16> iv,
                                                       std::span<const std::uint8_t> plain);

}  // namespace tokensim
