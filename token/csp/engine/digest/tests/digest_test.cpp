// The engine's host digests against the standards' test values, fed at
// once and in pieces; PKCS#1 type-2 padding and its removal; byte reversal.
#include "padding.h"
#include "software_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using dornfel::DigestAlgorithm;
using dornfel::SoftwareDigest;
using Bytes = std::vector<std::uint8_t>;

// Checks the host digests against the standards' values for empty input and "abc", and checks that
// data fed in pieces of 1, 63, 64 and 65 bytes gives the same digest as data fed at once. It also
// checks that a duplicated digest continues on its own and that a finished digest refuses further
// use. The padding tests build 128-byte blocks for a 1024-bit modulus, take them apart again, and
// probe the bounds that padding and unpadding accept. Digest creates, feeds and finishes one
// digest, and Hex turns its output into lowercase text to compare with the table.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
  for (std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

Bytes Digest(DigestAlgorithm algorithm, const Bytes& data, std::size_t piece) {
  std::optional<SoftwareDigest> digest = SoftwareDigest::Create(algorithm);
  EXPECT_TRUE(digest);
  // Returns empty when creation fails, so the comparison fails instead of dereferencing an empty
  // optional.
  if (!digest) return {};
  // Each piece is at most `piece` bytes and the last one is what is left: 1000 bytes in pieces of
  // 64 are 15 full pieces and one of 40. Empty data never calls Update and goes straight to Final.
  for (std::size_t at = 0; at < data.size(); at += piece)
    EXPECT_TRUE(digest->Update(std::span(data).subspan(at, std::min(piece, data.size() - at))));
  // The buffer is sized from the digest itself, so Final always gets exactly the digest size.
  Bytes out(digest->size());
  EXPECT_TRUE(digest->Final(out));
  return out;
}

struct Vector {
  DigestAlgorithm algorithm;
  std::size_t size;
  const char* empty;
  const char* abc;
};

// Columns follow Vector: algorithm, digest size in bytes, hex digest of empty input, hex digest of
// "abc". kVectors[1] is the SHA-1 row that the duplicate test reuses.
const Vector kVectors[] = {
    {DigestAlgorithm::md5, 16, "d41d8cd98f00b204e9800998ecf8427e",
     "900150983cd24fb0d6963f7d28e17f72"},
    {DigestAlgorithm::sha1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::sha256, 32,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::sm3, 32, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b",
     "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
};

TEST(SoftwareDigestTest, StandardValuesOfEmptyAndAbc) {
  for (const Vector& v : kVectors) {
    // Labels each failure with the row's abc digest, which tells which algorithm failed.
    SCOPED_TRACE(v.abc);
    EXPECT_EQ(Hex(Digest(v.algorithm, {}, 1)), v.empty);
    EXPECT_EQ(Hex(Digest(v.algorithm, {'a', 'b', 'c'}, 3)), v.abc);
    EXPECT_EQ(SoftwareDigest::Create(v.algorithm)->size(), v.size);
  }
}

TEST(SoftwareDigestTest, PiecesAroundTheBlockSizeGiveTheSameDigest) {
  Bytes data(1000);
  // i*7+3 is truncated to a byte (3, 10, 17, ...), so the data is not uniform and a dropped or
  // repeated byte changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (const Vector& v : kVectors) {
    const Bytes whole = Digest(v.algorithm, data, data.size());
    // 63 and 65 make pieces end just before and just after each 64-byte boundary, and 1 crosses
    // every boundary alone; for 1000 bytes all three give 16 pieces, with last pieces of 55, 40
    // and 25 bytes for 63, 64 and 65.
    for (const std::size_t piece : {1u, 63u, 64u, 65u}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Digest(v.algorithm, data, piece), whole);
    }
  }
}

TEST(SoftwareDigestTest, FinishedDigestTakesNoMoreAndDuplicateContinuesAlone) {
  std::optional<SoftwareDigest> digest = SoftwareDigest::Create(DigestAlgorithm::sha1);
  ASSERT_TRUE(digest->Update(Bytes{'a'}));
  // The copy is taken after 'a' and goes on to "abc", while the original stays at "a".
  std::optional<SoftwareDigest> copy = digest->Duplicate();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->Update(Bytes{'b', 'c'}));
  Bytes out(20);
  ASSERT_TRUE(copy->Final(out));
  EXPECT_EQ(Hex(out), kVectors[1].abc);
  // After Final the copy refuses both more data and a second Final.
  EXPECT_FALSE(copy->Update(Bytes{'d'}));
  EXPECT_FALSE(copy->Final(out));
  Bytes shortOut(19);
  // A 19-byte buffer is one short of SHA-1's 20 bytes; the refusal leaves the digest unfinished,
  // since the next Final succeeds.
  EXPECT_FALSE(digest->Final(shortOut));
  ASSERT_TRUE(digest->Final(out));
  EXPECT_EQ(Hex(out), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");  // SHA-1 of "a"
}

TEST(PaddingTest, BlockForA1024BitModulusAndBack) {
  Bytes data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  // 1024 bits make a 128-byte block: 00 02, then 109 non-zero padding bytes at 2..110 (128 - 16 -
  // 3), the 00 separator at 111, and the 16 data bytes at 112..127.
  Bytes block(128);
  ASSERT_EQ(dornfel::PKCS1_EncPad(block, data, 1024), 0);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_TRUE(std::all_of(block.begin() + 2, block.begin() + 111, [](auto b) { return b != 0; }));
  EXPECT_EQ(block[111], 0x00);
  EXPECT_EQ(Bytes(block.begin() + 112, block.end()), data);
  Bytes out(128);
  std::uint32_t length = 0;
  ASSERT_EQ(dornfel::PKCS1_EncUnPad(1024, block, out, &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), data);
  // Two blocks of the same data differ in their padding.
  Bytes second(128);
  ASSERT_EQ(dornfel::PKCS1_EncPad(second, data, 1024), 0);
  EXPECT_NE(second, block);
}

TEST(PaddingTest, PadRefusesWhatDoesNotFit) {
  Bytes block(128);
  // 117 = 128 - 11 (three framing bytes and at least eight padding bytes), so 118 bytes do not fit
  // and 117 do.
  EXPECT_EQ(dornfel::PKCS1_EncPad(block, Bytes(118), 1024), -1);
  EXPECT_EQ(dornfel::PKCS1_EncPad(block, Bytes(117), 1024), 0);
  Bytes shortBlock(127);
  // A block buffer shorter than the modulus's 128 bytes is refused, whatever the data.
  EXPECT_EQ(dornfel::PKCS1_EncPad(shortBlock, Bytes(16), 1024), -1);
}

TEST(PaddingTest, UnpadNeedsTypeTwoAndASeparatorAfterEightPaddingBytes) {
  // 00 02, `padding` non-zero bytes, then 00 and the data when `separator`.
  auto make = [](std::uint8_t type, std::size_t padding, bool separator) {
    // Every byte not set below is 0x11, so without a separator the block has no zero after the
    // type byte.
    Bytes block(128, 0x11);
    block[0] = 0x00;
    block[1] = type;
    if (separator) block[2 + padding] = 0x00;
    return block;
  };
  struct Case {
    const char* what;
    Bytes block;
    int result;
    std::uint32_t length;
  };
  // The separator sits at 2 + padding. With 7 it is at 9 and is refused. With 8 it is at 10,
  // leaving 128 - 11 = 117 data bytes. With 125 it is at 127, leaving no data, which is accepted
  // with length 0.
  const Case cases[] = {
      {"type 1", make(0x01, 20, true), -1, 0},
      {"no separator", make(0x02, 0, false), -1, 0},
      {"7 padding bytes", make(0x02, 7, true), -1, 0},
      {"8 padding bytes", make(0x02, 8, true), 0, 117},
      {"separator in the last byte", make(0x02, 125, true), 0, 0},
      {"separator right after the type", make(0x02, 0, true), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(128);
    // 0xFFFF differs from every expected length, so a success that never writes the length fails
    // the check.
    std::uint32_t length = 0xFFFF;
    EXPECT_EQ(dornfel::PKCS1_EncUnPad(1024, c.block, out, &length), c.result);
    if (c.result == 0) {
      EXPECT_EQ(length, c.length);
    }
  }
  // Data longer than the output buffer is refused, nothing written.
  Bytes small(116, 0xEE);
  std::uint32_t length = 0;
  // The 8-padding block carries 117 data bytes, one more than the 116-byte buffer holds.
  EXPECT_EQ(dornfel::PKCS1_EncUnPad(1024, make(0x02, 8, true), small, &length), -1);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xEE; }));
}

TEST(PaddingTest, ReverseBytesKeepsTheMiddleOfAnOddLength) {
  // With five bytes the third stays in place; with four bytes every byte moves.
  Bytes odd = {1, 2, 3, 4, 5};
  dornfel::ReverseBytes(odd);
  EXPECT_EQ(odd, (Bytes{5, 4, 3, 2, 1}));
  Bytes even = {1, 2, 3, 4};
  dornfel::ReverseBytes(even);
  EXPECT_EQ(even, (Bytes{4, 3, 2, 1}));
}

}  // namespace
