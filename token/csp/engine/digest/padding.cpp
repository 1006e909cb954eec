// PKCS#1 v1.5 type-2 padding and byte reversal.
#include "padding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace dornfel {
namespace {

// The fewest non-zero padding bytes that PKCS1_EncUnPad accepts before the 00 separator.
constexpr std::size_t kMinimumPadding = 8;

}  // namespace

int PKCS1_EncPad(std::span<std::uint8_t> block, std::span<const std::uint8_t> data,
                 std::uint32_t modulusBits) {
  const std::size_t k = modulusBits / 8;
  if (block.size() != k || k < 11 || data.size() > k - 11) return -1;
  // A 1024-bit modulus gives k = 128. With 20 bytes of data that leaves 128 - 3 - 20 = 105 padding
  // bytes at block[2..106], the separator at 107 and the data at 108..127.
  const std::size_t padding = k - 3 - data.size();
  block[0] = 0x00;
  block[1] = 0x02;
  std::span<std::uint8_t> fill = block.subspan(2, padding);
  if (RAND_bytes(fill.data(), static_cast<int>(fill.size())) != 1) return -1;
  // Zero bytes would end the padding early: draw each again until non-zero.
  for (std::uint8_t& byte : fill) {
    while (byte == 0)
      if (RAND_bytes(&byte, 1) != 1) return -1;
  }
  block[2 + padding] = 0x00;
  if (!data.empty()) std::memcpy(block.data() + 3 + padding, data.data(), data.size());
  return 0;
}

int PKCS1_EncUnPad(std::uint32_t modulusBits, std::span<const std::uint8_t> block,
                   std::span<std::uint8_t> data, std::uint32_t* dataLength) {
  const std::size_t k = modulusBits / 8;
  if (dataLength == nullptr || block.size() < k || k < 11 || block[0] != 0x00 || block[1] != 0x02)
    return -1;
  // The first zero after the 00 02 header ends the padding. If there is none before k, or the
  // first one falls before index 10, the block is refused. Bytes past k are ignored.
  const auto separator = std::find(block.begin() + 2, block.begin() + k, std::uint8_t{0});
  const std::size_t position = static_cast<std::size_t>(separator - block.begin());
  if (position == k || position < 2 + kMinimumPadding) return -1;
  // With k = 128 and the separator at 107, this gives 128 - 107 - 1 = 20 data bytes.
  const std::size_t length = k - position - 1;
  if (length > data.size()) return -1;
  if (length != 0) std::memcpy(data.data(), block.data() + position + 1, length);
  *dataLength = static_cast<std::uint32_t>(length);
  return 0;
}

void ReverseBytes(std::span<std::uint8_t> buffer) { std::reverse(buffer.begin(), buffer.end()); }

}  // namespace dornfel
