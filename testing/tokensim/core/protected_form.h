// Data of the protected (CLA 84) commands:
//   [prefix] E(block) MAC
// E(block) is a PIN block (pin_crypto.h) encrypted with SM4-ECB under the
// key that the command proves; MAC (4 bytes) is the PIN MAC under the same
// key over the command's first seven bytes (CLA INS P1 P2 00 Lc Lc), the
// prefix and E(block), with the last challenge followed by zero bytes as IV.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sm4.h"

namespace tokensim {

struct Command;

// Whether the data is long enough and E(block) a whole number of blocks.
bool protectedShapeFits(const Command& cmd, std::size_t prefix);

enum class Opened { ok, wrongMac, malformed, failed };

struct OpenedBlock {
  Opened result = Opened::failed;
  std::vector<std::uint8_t> data;  // the block's data when ok
};

// Checks the MAC and decrypts the block; call after protectedShapeFits.
OpenedBlock openProtected(const Command& cmd, std::size_t prefix, const Sm4Key& key,
                          std::span<const std::uint8_t> challenge);

}  // namespace tokensim
