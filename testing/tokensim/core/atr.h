// The answer-to-reset.
#pragma once

#include <array>
#include <cstdint>

namespace tokensim {

// TS 3B (direct convention); T0 88: TD1 follows, 8 historical bytes;
// TD1 01: T=1 and no further interface bytes; the historical bytes
// "TOKENSIM" (a proprietary first byte); TCK makes T0..TCK XOR to zero,
// as needed whenever a protocol other than T=0 is announced.
inline constexpr std::array<std::uint8_t, 12> kAtr = [] {
  std::array<std::uint8_t, 12> atr{0x3B, 0x88, 0x01, 'T', 'O', 'K', 'E', 'N', 'S', 'I', 'M', 0};
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i + 1 < atr.size(); ++i) tck ^= atr[i];
  atr.back() = tck;
  return atr;
}();

}  // namespace tokensim
