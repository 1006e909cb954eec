/*
 * Computes SM3, SHA-1 and SHA-256 over data fed in pieces, keeping only a 64-byte partial block,
 * the total length and eight chaining words in DigestState. startDigest picks the initial chaining
 * values, feedDigest compresses every whole block it can and keeps the rest, and finishDigest pads
 * a copy of the state and writes out the chain. All three algorithms share one padding and one
 * block size, so only the compression step differs, chosen per block by the algorithm code.
 */
#include "hash_chain.h"

#include <algorithm>
#include <array>
#include <bit>

#include "bytes.h"

namespace tokensim {

namespace {

// Block size in bytes for all three algorithms; partial never holds a whole block between calls.
constexpr std::size_t kBlock = 64;
using Block = std::span<const std::uint8_t, kBlock>;
using Chain = std::array<std::uint32_t, 8>;

constexpr Chain kSm3Iv = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                          0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
// SHA-1 has only five chaining words; the last three stay zero, and finishDigest writes only five.
constexpr Chain kSha1Iv = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0};
constexpr Chain kSha256Iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<std::uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotl(std::uint32_t x, int n) { return std::rotl(x, n); }

// SM3 compression: the 16 message words are expanded to 68, and each of the 64 rounds also uses
// w[j] ^ w[j+4]. Rounds 0 to 15 use XOR for ff and gg and a different round constant from later
// rounds. The new chain is the XOR of the old one with the round output, not a sum.
void sm3Compress(Chain& v, Block block) {
  std::array<std::uint32_t, 68> w{};
  for (std::size_t j = 0; j < 16; ++j) w[j] = readU32BE(block.subspan(4 * j, 4));
  const auto p0 = [](std::uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); };
  const auto p1 = [](std::uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); };
  for (std::size_t j = 16; j < 68; ++j) {
    w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
  }
  auto [a, b, c, d, e, f, g, h] = v;
  for (int j = 0; j < 64; ++j) {
    const std::uint32_t t = j < 16 ? 0x79cc4519 : 0x7a879d8a;
    const std::uint32_t ss1 = rotl(rotl(a, 12) + e + rotl(t, j % 32), 7);
    const std::uint32_t ss2 = ss1 ^ rotl(a, 12);
    const std::uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const std::uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const std::uint32_t tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
    const std::uint32_t tt2 = gg + h + ss1 + w[j];
    d = c;
    c = rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = rotl(f, 19);
    f = e;
    e = p0(tt2);
  }
  const Chain out = {a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] ^= out[i];
}

// SHA-1 compression over 80 expanded words in four groups of 20 rounds, each group with its own
// mixing function and constant. Only v[0] to v[4] are read or changed.
void sha1Compress(Chain& v, Block block) {
  std::array<std::uint32_t, 80> w{};
  for (std::size_t j = 0; j < 16; ++j) w[j] = readU32BE(block.subspan(4 * j, 4));
  for (std::size_t j = 16; j < 80; ++j) w[j] = rotl(w[j - 3] ^ w[j - 8] ^ w[j - 14] ^ w[j - 16], 1);
  std::uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
  for (std::size_t j = 0; j < 80; ++j) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (j < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (j < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (j < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[j];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  v[0] += a;
  v[1] += b;
  v[2] += c;
  v[3] += d;
  v[4] += e;
}

// SHA-256 compression: 64 expanded words and 64 rounds with the kSha256K constants, then each
// round output is added to the chain.
void sha256Compress(Chain& v, Block block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t j = 0; j < 16; ++j) w[j] = readU32BE(block.subspan(4 * j, 4));
  for (std::size_t j = 16; j < 64; ++j) {
    const std::uint32_t s0 = std::rotr(w[j - 15], 7) ^ std::rotr(w[j - 15], 18) ^ (w[j - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[j - 2], 17) ^ std::rotr(w[j - 2], 19) ^ (w[j - 2] >> 10);
    w[j] = w[j - 16] + s0 + w[j - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = v;
  for (std::size_t j = 0; j < 64; ++j) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kSha256K[j] + w[j];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const Chain out = {a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += out[i];
}

// Any code other than SM3 and SHA-1 is compressed as SHA-256, matching startDigest's fallback.
void compress(std::uint8_t code, Chain& v, Block block) {
  switch (code) {
    case digest_code::sm3:
      sm3Compress(v, block);
      break;
    case digest_code::sha1:
      sha1Compress(v, block);
      break;
    default:
      sha256Compress(v, block);
      break;
  }
}

}  // namespace

// Digest size in bytes; callers use the nullopt case to refuse codes the card does not know.
std::optional<std::size_t> digestLength(std::uint8_t code) {
  switch (code) {
    case digest_code::sm3:
    case digest_code::sha256:
      return 32;
    case digest_code::sha1:
      return 20;
    default:
      return std::nullopt;
  }
}

DigestState startDigest(std::uint8_t code) {
  DigestState s;
  s.algorithm = code;
  // An unknown code gets the SHA-256 values, so an unchecked code still hashes as SHA-256.
  s.chain = code == digest_code::sm3 ? kSm3Iv : code == digest_code::sha1 ? kSha1Iv : kSha256Iv;
  return s;
}

// The length counts every byte fed, including the padding that finishDigest feeds into its own
// copy.
void feedDigest(DigestState& state, std::span<const std::uint8_t> data) {
  state.length += data.size();
  auto& partial = state.partial;
  // First fill up the partial block left from the last call. If this data still leaves it short of
  // 64 bytes, everything has been stored and the function returns.
  if (!partial.empty()) {
    const std::size_t n = std::min(kBlock - partial.size(), data.size());
    partial.insert(partial.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (partial.size() < kBlock) return;
    compress(state.algorithm, state.chain, Block(partial.data(), kBlock));
    partial.clear();
  }
  while (data.size() >= kBlock) {
    compress(state.algorithm, state.chain, data.first<kBlock>());
    data = data.subspan(kBlock);
  }
  // The fewer than 64 bytes that are left become the new partial block, which is empty when the
  // data ended on a block boundary.
  partial.assign(data.begin(), data.end());
}

// All three pad alike: 80, zeros, the bit count as 64 bits big-endian.
std::vector<std::uint8_t> finishDigest(const DigestState& state) {
  // The padding is fed into a copy, so the caller's state can take more data and be finished
  // again.
  DigestState s = state;
  const std::uint64_t bits = s.length * 8;
  std::vector<std::uint8_t> tail{0x80};
  // The padding must end on a block boundary with room for the 0x80 byte and the 8 length bytes.
  // With 10 bytes pending it is 46 bytes (0x80 and 45 zeros) plus 8, which gives 64. With 56
  // pending, 56 + 9 exceeds 64, so it is 64 plus 8, which gives 128.
  tail.resize((s.partial.size() + 1 + 8 <= kBlock ? kBlock : 2 * kBlock) - s.partial.size() - 8, 0);
  for (int shift = 56; shift >= 0; shift -= 8) tail.push_back(static_cast<std::uint8_t>(bits >> shift));
  feedDigest(s, tail);
  const std::size_t words = (digestLength(s.algorithm).value_or(32)) / 4;
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  for (std::size_t i = 0; i < words; ++i) w.u32BE(s.chain[i]);
  return out;
}

}  // namespace tokensim
