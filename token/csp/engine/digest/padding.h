// PKCS#1 v1.5 encryption blocks (block type 2) and the byte reversal
// between CryptoAPI's little-endian blobs and the token's big-endian values.
#pragma once

#include <cstdint>
#include <span>

namespace dornfel {

// Builds the block of modulusBits / 8 bytes around `data` into `block`
// (exactly that long): 00 02, non-zero random padding, 00, data. 0, or -1
// when the sizes do not fit (data longer than k - 11) or the random source
// fails.
int PKCS1_EncPad(std::span<std::uint8_t> block, std::span<const std::uint8_t> data,
                 std::uint32_t modulusBits);

// Takes the data out of a type-2 block of modulusBits / 8 bytes: 0 with the
// data in `data` and its length in *dataLength, or -1 for a block that is
// not 00 02, has no 00 separator after at least 8 padding bytes, or whose
// data does not fit `data`.
int PKCS1_EncUnPad(std::uint32_t modulusBits, std::span<const std::uint8_t> block,
                   std::span<std::uint8_t> data, std::uint32_t* dataLength);

// Reverses the buffer in place.
void ReverseBytes(std::span<std::uint8_t> buffer);

}  // namespace dornfel
