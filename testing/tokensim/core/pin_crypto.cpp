/*
 * Builds the PIN values shared with the host. A PIN key is a truncated SHA-1 of the PIN text. A
 * PIN block is a length-prefixed value padded with 80 00 to whole SM4 blocks, and pinBlockData
 * reverses that with a strict check. The MAC is computed with SM4-CBC under a challenge-derived
 * IV.
 */
#include "pin_crypto.h"

#include <algorithm>

#include <openssl/sha.h>

namespace tokensim {

namespace {

constexpr std::uint8_t kPadMark = 0x80;
constexpr std::size_t kLengthField = 2;

// Always adds the 0x80 byte, then zeros to the next multiple of 16: 14 bytes become 16, and 16
// bytes become 32.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  out.push_back(kPadMark);
  out.resize((out.size() + kSm4Block - 1) / kSm4Block * kSm4Block, 0);
  return out;
}

}  // namespace

std::optional<Sm4Key> pinKeyOf(std::span<const std::uint8_t> pin) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  if (SHA1(pin.data(), pin.size(), digest.data()) == nullptr) return std::nullopt;
  Sm4Key key{};
  // Of SHA-1's 20 bytes only the first 16 become the SM4 key.
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

std::vector<std::uint8_t> pinBlockOf(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body;
  body.reserve(kLengthField + data.size());
  // The length is written low byte first. A 13-byte challenge gives 2 + 13 + 0x80, exactly one
  // block.
  body.push_back(static_cast<std::uint8_t>(data.size()));
  body.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  body.insert(body.end(), data.begin(), data.end());
  return padded(body);
}

std::optional<std::vector<std::uint8_t>> pinBlockData(std::span<const std::uint8_t> block) {
  if (block.size() < kSm4Block || block.size() % kSm4Block != 0) return std::nullopt;
  const std::size_t length = block[0] | (std::size_t{block[1]} << 8);
  // Taking the minimum keeps the span inside the block when the length field claims more than it
  // holds; the size test below then refuses that case.
  const auto data = block.subspan(kLengthField).first(std::min(length, block.size() - kLengthField));
  if (data.size() != length) return std::nullopt;
  // The block must be exactly the padded form of that data.
  const auto expected = pinBlockOf(data);
  // Comparing against a rebuilt block refuses wrong pad bytes, extra blocks and lengths that cut
  // into the padding.
  if (!std::equal(expected.begin(), expected.end(), block.begin(), block.end())) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::array<std::uint8_t, 16> macIvOf(std::span<const std::uint8_t> challenge) {
  std::array<std::uint8_t, 16> iv{};
  // Challenges longer than 16 bytes are cut to 16, and shorter ones are zero-filled.
  std::copy_n(challenge.begin(), std::min(challenge.size(), iv.size()), iv.begin());
  return iv;
}

std::optional<std::array<std::uint8_t, kMacSize>> pinMacOf(std::span<const std::uint8_t, 16> key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<const std::uint8_t> data) {
  const auto cipher = sm4CbcEncrypt(key, iv, padded(data));
  if (!cipher) return std::nullopt;
  std::array<std::uint8_t, kMacSize> mac{};
  // The MAC is the first four bytes of the last 16-byte cipher block; padded() guarantees at least
  // one block.
  std::copy_n(cipher->end() - static_cast<std::ptrdiff_t>(kSm4Block), kMacSize, mac.begin());
  return mac;
}

}  // namespace tokensim
