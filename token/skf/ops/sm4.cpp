// SM4 as GB/T 32907 gives it: 32 rounds over four big-endian words, the
// output in reversed word order.
#include "sm4.h"

#include <openssl/crypto.h>

#include <bit>

namespace {

// The substitution table Tau applies to each byte of a word.
constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// System parameters FK.
constexpr std::uint32_t kFk[4] = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};

// Constants CK: byte j of CK[i] is (4i + j) * 7 mod 256.
constexpr std::array<std::uint32_t, 32> MakeCk() {
  std::array<std::uint32_t, 32> ck{};
  for (unsigned i = 0; i < 32; ++i) {
    std::uint32_t word = 0;
    // CK[0] is bytes 0, 7, 14, 21, giving 0x00070e15; the & 0xFF is the mod 256, which first
    // matters at i = 9, where 37 * 7 = 259 becomes 3.
    for (unsigned j = 0; j < 4; ++j) word = (word << 8) | (((4 * i + j) * 7) & 0xFFu);
    ck[i] = word;
  }
  return ck;
}
constexpr std::array<std::uint32_t, 32> kCk = MakeCk();

// The non-linear step: the S-box on each byte.
constexpr std::uint32_t Tau(std::uint32_t a) {
  // Each of the four bytes is substituted on its own, and their positions in the word are kept.
  return (std::uint32_t{kSbox[a >> 24]} << 24) | (std::uint32_t{kSbox[(a >> 16) & 0xFF]} << 16) |
         (std::uint32_t{kSbox[(a >> 8) & 0xFF]} << 8) | std::uint32_t{kSbox[a & 0xFF]};
}
// T of the rounds and T' of the key schedule.
constexpr std::uint32_t RoundT(std::uint32_t a) {
  const std::uint32_t b = Tau(a);
  // RoundT and KeyT share Tau and differ only in the rotations; the rounds must use RoundT and the
  // key schedule KeyT, or the output changes.
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}
constexpr std::uint32_t KeyT(std::uint32_t a) {
  const std::uint32_t b = Tau(a);
  return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

// Big-endian: bytes 01 23 45 67 give 0x01234567; StoreBE below is its inverse.
std::uint32_t LoadBE(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void StoreBE(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The size cap keeps the later narrowing of in.size() into the 32-bit outLen exact; an empty input
// counts as whole blocks and gives result 0 with outLen 0.
bool WholeBlocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return in.size() % pemberx::kSm4BlockSize == 0 && out.size() >= in.size() &&
         in.size() <= 0xFFFFFFFFu;
}

}  // namespace

// OPENSSL_cleanse is not removed as a dead store, so the round keys do not remain in the released
// memory; copying is deleted so no unwiped copy exists.
pemberx::Sm4RoundKeys::~Sm4RoundKeys() { OPENSSL_cleanse(rk.data(), sizeof rk); }

void Kiv_Sm4KeySchedule(std::span<const std::uint8_t, 16> key, pemberx::Sm4RoundKeys& roundKeys) {
  std::uint32_t k[4];
  // The key words are mixed with FK once, before the first round.
  for (unsigned i = 0; i < 4; ++i) k[i] = LoadBE(key.data() + 4 * i) ^ kFk[i];
  for (unsigned i = 0; i < 32; ++i) {
    // Each round key comes from the previous four words, held in the sliding window k[0..3]; round
    // i yields rk[i].
    const std::uint32_t next = k[0] ^ KeyT(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
    roundKeys.rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  // The window still holds key-derived words, so it is wiped before returning.
  OPENSSL_cleanse(k, sizeof k);
}

void Kiv_Sm4EncryptBlock(std::span<const std::uint8_t, 16> in,
                         const pemberx::Sm4RoundKeys& roundKeys,
                         std::span<std::uint8_t, 16> out) {
  std::uint32_t x[4];
  for (unsigned i = 0; i < 4; ++i) x[i] = LoadBE(in.data() + 4 * i);
  // The same sliding window as the key schedule, with the round keys used in order rk[0] to
  // rk[31].
  for (unsigned i = 0; i < 32; ++i) {
    const std::uint32_t next = x[0] ^ RoundT(x[1] ^ x[2] ^ x[3] ^ roundKeys.rk[i]);
    x[0] = x[1];
    x[1] = x[2];
    x[2] = x[3];
    x[3] = next;
  }
  // The last word computed is written first, so out holds x[3], x[2], x[1], x[0]; since all of
  // `in` was read into x first, in and out may share bytes.
  for (unsigned i = 0; i < 4; ++i) StoreBE(x[3 - i], out.data() + 4 * i);
  OPENSSL_cleanse(x, sizeof x);
}

std::uint32_t Kiv_Sm4EncryptEcb(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t& outLen) {
  outLen = 0;
  // The refusal comes before any key is scheduled, and outLen is already 0 so a failure never
  // reports output.
  if (key.size() != pemberx::kSm4KeySize || !WholeBlocks(in, out)) return 1;
  pemberx::Sm4RoundKeys roundKeys;
  Kiv_Sm4KeySchedule(key.first<16>(), roundKeys);
  for (std::size_t at = 0; at < in.size(); at += pemberx::kSm4BlockSize) {
    Kiv_Sm4EncryptBlock(in.subspan(at).first<16>(), roundKeys, out.subspan(at).first<16>());
  }
  outLen = static_cast<std::uint32_t>(in.size());
  return 0;
}

std::uint32_t Kiv_Sm4EncryptCbc(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t& outLen) {
  outLen = 0;
  if (key.size() != pemberx::kSm4KeySize || iv.size() != pemberx::kSm4BlockSize ||
      !WholeBlocks(in, out))
    return 1;
  pemberx::Sm4RoundKeys roundKeys;
  Kiv_Sm4KeySchedule(key.first<16>(), roundKeys);
  std::array<std::uint8_t, 16> chain;
  std::copy(iv.begin(), iv.end(), chain.begin());
  for (std::size_t at = 0; at < in.size(); at += pemberx::kSm4BlockSize) {
    for (std::size_t i = 0; i < 16; ++i) chain[i] ^= in[at + i];
    // Encrypting chain in place works because the block is loaded whole before anything is
    // written; chain is then both this output block and the next block's chaining value.
    Kiv_Sm4EncryptBlock(chain, roundKeys, chain);
    std::copy(chain.begin(), chain.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The local chaining copy is wiped; the caller's IV was only copied, so it is left as it was.
  OPENSSL_cleanse(chain.data(), chain.size());
  outLen = static_cast<std::uint32_t>(in.size());
  return 0;
}
