/*
 * Checks COS_BuildApdu, which frames a header, optional data and optional Le into extended-length
 * form in a caller's buffer. It returns the byte count, or 0 when the inputs cannot be framed. A
 * table of shapes is compared byte for byte, then the largest data length and the refusals are
 * tried.
 */
#include "cos/apdu.h"

#include <gtest/gtest.h>

#include "fake_card.h"

namespace pemberx {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::Rep;

struct ShapeCase {
  const char* what;
  ApduCase apduCase;
  Bytes data;
  std::uint16_t le;
  Bytes expected;
};

// Every shape starts with CLA INS P1 P2 and a 00 byte, and Lc and Le are each two big-endian
// bytes. Case 2 with Le 0000 and case 3 without data both give the same seven bytes as case 1.
TEST(CosBuildApdu, WritesTheFourExtendedShapes) {
  const ShapeCase cases[] = {
      {"case 1", ApduCase::case1, {}, 0, Hex("80 11 22 33 00 00 00")},
      {"case 2 with Le", ApduCase::case2, {}, 0x0102, Hex("80 11 22 33 00 01 02")},
      {"case 2, Le 0000", ApduCase::case2, {}, 0, Hex("80 11 22 33 00 00 00")},
      {"case 3", ApduCase::case3, Hex("AA BB CC"), 0, Hex("80 11 22 33 00 00 03 AA BB CC")},
      {"case 3, no data", ApduCase::case3, {}, 0, Hex("80 11 22 33 00 00 00")},
      {"case 4", ApduCase::case4, Hex("AA BB"), 0x000A, Hex("80 11 22 33 00 00 02 AA BB 00 0A")},
      {"case 4, no data, Le 0", ApduCase::case4, {}, 0, Hex("80 11 22 33 00 00 00 00 00")},
      {"case 4, Lc high byte", ApduCase::case4, Rep(0x5A, 0x0268), 0xFFFF,
       Cat({Hex("80 11 22 33 00 02 68"), Rep(0x5A, 0x0268), Hex("FF FF")})},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Prefilled with 0xEE; only the first n bytes are compared, so bytes past the command go
    // unchecked.
    Bytes out(kCommandBufferSize, 0xEE);
    const std::size_t n = COS_BuildApdu(c.apduCase, 0x80, 0x11, 0x22, 0x33, c.data, c.le, out);
    ASSERT_EQ(n, c.expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.expected);
  }
}

TEST(CosBuildApdu, LongestDataFillsTheCommandBuffer) {
  const Bytes data = Rep(0x01, kMaxApduLength);
  Bytes out(kCommandBufferSize);
  // Success here means the command buffer is exactly 7 header bytes, kMaxApduLength data bytes and
  // 2 Le bytes.
  ASSERT_EQ(COS_BuildApdu(ApduCase::case4, 0x80, 0xB6, 0, 0, data, 0, out), kCommandBufferSize);
  // Lc sits at offsets 5 and 6, right after the 00 marker.
  EXPECT_EQ(out[5], 0xFF);
  EXPECT_EQ(out[6], 0xFF);
  // kCommandBufferSize - 3 is the last data byte, just before the two Le bytes.
  EXPECT_EQ(out[kCommandBufferSize - 3], 0x01);
}

TEST(CosBuildApdu, RefusesWhatCannotBeFramed) {
  // Larger than the command buffer, so the first three refusals come from the inputs, not from the
  // output size.
  Bytes out(kCommandBufferSize + 16, 0xEE);
  const Bytes tooLong = Rep(0x01, kMaxApduLength + 1);
  const Bytes some = Hex("01 02");
  EXPECT_EQ(COS_BuildApdu(ApduCase::case3, 0x80, 0xB8, 0, 0, tooLong, 0, out), 0u);
  EXPECT_EQ(COS_BuildApdu(ApduCase::case2, 0x80, 0x50, 0, 0, some, 8, out), 0u);
  EXPECT_EQ(COS_BuildApdu(ApduCase::case1, 0x80, 0x50, 0, 0, some, 0, out), 0u);
  // The output must hold the whole command: 9 bytes for case 4 without data.
  Bytes nine(9);
  EXPECT_EQ(COS_BuildApdu(ApduCase::case4, 0x80, 0xF5, 0, 0, {}, 0, nine), 9u);
  // One data byte makes case 4 need 10 bytes, one more than this buffer holds.
  EXPECT_EQ(COS_BuildApdu(ApduCase::case4, 0x80, 0x26, 0, 0, Hex("01"), 10, nine), 0u);
}

}  // namespace
}  // namespace pemberx
