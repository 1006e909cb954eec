// PKCS#1 v1.5 blocks: formatting limits, padding bytes and the checks with
// their codes.
#include "pkcs1_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using halvex::RSA_GetDataPkcs1Block;
using halvex::RSA_PutDataPkcs1Block;
using Bytes = std::vector<uint8_t>;

// With k = 128 the most data a type 2 block takes is 128 - 11 = 117 bytes, so 118 bytes are
// refused and 117 are accepted at the end.
TEST(Pkcs1Put, Type2LengthLimitAndNonZeroPadding) {
  Bytes block(128);
  uint32_t length = 0;
  const Bytes fits(117, 0x42), tooLong(118, 0x42);
  EXPECT_EQ(RSA_PutDataPkcs1Block(0, 2, block, &length, tooLong, 128), halvex::kPkcs1DataTooLong);
  // The checks are repeated over many calls so that every padding byte a call produces is checked
  // to be non-zero, not just one call's bytes.
  for (int round = 0; round < 50; ++round) {
    const Bytes data(5, 0x42);
    ASSERT_EQ(RSA_PutDataPkcs1Block(0, 2, block, &length, data, 128), 0u);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // For 5 data bytes the padding runs from byte 2 to byte 121, the separator zero is byte 122
    // and the data fills bytes 123 to 127.
    for (size_t i = 2; i < 128 - 5 - 1; ++i) ASSERT_NE(block[i], 0x00) << i;
    EXPECT_EQ(block[128 - 6], 0x00);
    EXPECT_EQ(Bytes(block.end() - 5, block.end()), data);
  }
  EXPECT_EQ(RSA_PutDataPkcs1Block(0, 2, block, &length, fits, 128), 0u);
}

// Kind 1 takes only block type 1 and kind 0 only type 2; any other kind, here 2, is refused as
// invalid before the type is looked at.
TEST(Pkcs1Put, Type1AndRefusedKinds) {
  Bytes block(64);
  uint32_t length = 0;
  const Bytes data = {1, 2, 3};
  ASSERT_EQ(RSA_PutDataPkcs1Block(1, 1, block, &length, data, 64), 0u);
  Bytes expected = {0x00, 0x01};
  // The block is 00 01, then 64 - 3 - 3 = 58 bytes of FF, then 00 and the 3 data bytes, 64 bytes
  // in all.
  expected.insert(expected.end(), 64 - 3 - 3, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(block, expected);
  EXPECT_EQ(RSA_PutDataPkcs1Block(0, 1, block, &length, data, 64), halvex::kPkcs1TypeNotAllowed);
  EXPECT_EQ(RSA_PutDataPkcs1Block(1, 2, block, &length, data, 64), halvex::kPkcs1TypeNotAllowed);
  EXPECT_EQ(RSA_PutDataPkcs1Block(2, 1, block, &length, data, 64), halvex::kPkcs1KeyKindInvalid);
  // A block buffer smaller than k is refused, never overrun.
  Bytes small(32);
  EXPECT_EQ(RSA_PutDataPkcs1Block(1, 1, small, &length, data, 64), halvex::kPkcs1DataTooLong);
}

// Builds a type 1 block of ffCount + 3 + data size bytes, with the padding length chosen by the
// caller.
Bytes type1(size_t ffCount, const Bytes& data) {
  Bytes b = {0x00, 0x01};
  b.insert(b.end(), ffCount, 0xFF);
  b.push_back(0x00);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(Pkcs1Get, BlocksAndCodes) {
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF};
  Bytes type2 = {0x00, 0x02};
  type2.insert(type2.end(), 10, 0x33);
  type2.push_back(0x00);
  type2.insert(type2.end(), data.begin(), data.end());
  Bytes type0 = {0x00, 0x00, 0x08};
  type0.insert(type0.end(), 8, 0x00);
  type0.push_back(0x00);
  type0.insert(type0.end(), data.begin(), data.end());
  // The count byte 6 is below the eight-zero run that the type0 block above passes with.
  Bytes type0Short = {0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02, 0x03};
  Bytes type2NoSep = {0x00, 0x02};
  type2NoSep.insert(type2NoSep.end(), 14, 0x33);
  // The block is 17 bytes long and its only zero after the header is the last byte, so there is
  // nothing after a separator.
  type2NoSep.push_back(0x00);  // a zero only in the last byte

  struct Case {
    const char* name;
    Bytes block;
    int kind;
    uint32_t expected;
    uint32_t code;
  };
  // Kind 1 cases pass the block's own size as the expected length and fail on any other; kind 0
  // cases pass 0.
  const std::vector<Case> cases = {
      {"type 1, eight FF", type1(8, data), 0, 0, 0},
      {"type 1, seven FF", type1(7, data), 0, 0, halvex::kPkcs1ShortPadding},
      {"type 1, bad byte", [&] { Bytes b = type1(8, data); b[5] = 0x12; return b; }(), 0, 0,
       halvex::kPkcs1NoSeparator},
      {"type 1 for a private key", type1(8, data), 1, 0, halvex::kPkcs1TypeNotAllowed},
      {"first byte", [&] { Bytes b = type1(8, data); b[0] = 1; return b; }(), 0, 0,
       halvex::kPkcs1FirstByteNotZero},
      {"type 2", type2, 1, static_cast<uint32_t>(type2.size()), 0},
      {"type 2, other length", type2, 1, static_cast<uint32_t>(type2.size() + 1),
       halvex::kPkcs1LengthMismatch},
      {"type 2, separator last", type2NoSep, 1, static_cast<uint32_t>(type2NoSep.size()),
       halvex::kPkcs1NoSeparator},
      {"type 2 for a public key", type2, 0, 0, halvex::kPkcs1TypeNotAllowed},
      {"type 0", type0, 0, 0, 0},
      {"type 0, count 6", type0Short, 0, 0, halvex::kPkcs1Type0ZeroRun},
      {"kind 3", type1(8, data), 3, 0, halvex::kPkcs1KeyKindInvalid},
  };
  for (const Case& c : cases) {
    Bytes out(64, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(RSA_GetDataPkcs1Block(c.block, &length, c.kind, out, c.expected), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), data) << c.name;
    }
  }
}

// The 31-byte block holds 20 data bytes, which do not fit in 10 output bytes.
TEST(Pkcs1Get, OutputCapacityIsKept) {
  const Bytes block = type1(8, Bytes(20, 0x44));
  Bytes out(10, 0xEE);
  uint32_t length = 0;
  // The needed length is still reported and the output is left untouched.
  EXPECT_EQ(RSA_GetDataPkcs1Block(block, &length, 0, out, 0), halvex::kPkcs1OutputTooSmall);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out, Bytes(10, 0xEE));
}

TEST(Pkcs1, RoundTripInPlace) {
  Bytes block(256);
  uint32_t length = 0;
  // 245 = 256 - 11 is the longest data a 256-byte type 2 block takes.
  const Bytes data(245, 0x61);
  ASSERT_EQ(RSA_PutDataPkcs1Block(0, 2, block, &length, data, 256), 0u);
  uint32_t got = 0;
  // Type 2 is taken back by the private-key side.
  ASSERT_EQ(RSA_GetDataPkcs1Block(block, &got, 1, block, 256), 0u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + got), data);
}

}  // namespace
