#include "foundation/support/length_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using tessmoor::CopyOut;

const std::array<uint8_t, 5> kData{1, 2, 3, 4, 5};

TEST(LengthRule, NullBufferReportsTheLengthNeeded) {
  uint32_t length = 0;
  EXPECT_EQ(CopyOut(kData, nullptr, &length), 0u);
  EXPECT_EQ(length, 5u);
  // A side that asks for a fixed length reports it.
  EXPECT_EQ(CopyOut(kData, 256, nullptr, &length), 0u);
  EXPECT_EQ(length, 256u);
}

TEST(LengthRule, ShortBufferIsRefusedUntouchedWithTheLengthNeeded) {
  std::array<uint8_t, 8> out{};
  out.fill(0xEE);
  uint32_t length = 4;
  EXPECT_EQ(CopyOut(kData, out.data(), &length), 0x81000009u);
  EXPECT_EQ(length, 5u);
  length = 4;
  EXPECT_EQ(CopyOut(kData, 256, out.data(), &length), 0x81000009u);
  EXPECT_EQ(length, 256u);
  length = 4;
  EXPECT_EQ(CopyOut("Test::Tag", kData, out.data(), &length), 0x81000009u);
  EXPECT_EQ(length, 5u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

TEST(LengthRule, LargeEnoughBufferGetsTheDataAndItsLength) {
  std::array<uint8_t, 8> out{};
  out.fill(0xEE);
  uint32_t length = 5;  // exactly the data, below the side's fixed query length
  EXPECT_EQ(CopyOut(kData, 256, out.data(), &length), 0u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(out[5], 0xEE);
}

TEST(LengthRule, NullLengthIsABadArgument) {
  EXPECT_EQ(CopyOut(kData, nullptr, nullptr), 0x81000004u);
}

}  // namespace
