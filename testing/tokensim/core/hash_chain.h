// SM3, SHA-1 and SHA-256 with their running state in plain numbers
// (DigestState), so that a digest begun in one process can be saved with
// the card and finished in another. Library digest contexts cannot be saved;
// the tests hold every result against OpenSSL's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto_state.h"

namespace tokensim {

// The card codes of DigestInit's P2.
namespace digest_code {
inline constexpr std::uint8_t sm3 = 1;
inline constexpr std::uint8_t sha1 = 2;
inline constexpr std::uint8_t sha256 = 3;
}  // namespace digest_code

// 32, 20 or 32; nullopt for a code the card does not know.
std::optional<std::size_t> digestLength(std::uint8_t code);

// A fresh state for a known code.
DigestState startDigest(std::uint8_t code);
void feedDigest(DigestState& state, std::span<const std::uint8_t> data);
// The digest of everything fed; the state is left as it was.
std::vector<std::uint8_t> finishDigest(const DigestState& state);

}  // namespace tokensim
