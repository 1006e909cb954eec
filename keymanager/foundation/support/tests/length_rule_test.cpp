#include "foundation/support/length_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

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

// The check alone, for outputs written piece by piece: what it answers and
// stores for a length query, a short buffer and one large enough.
TEST(LengthRule, CheckAnswersOrLetsTheCallerWrite) {
  using tessmoor::CheckOutLength;
  using tessmoor::LengthLog;
  uint8_t byte = 0;
  struct Case {
    const char* name;
    uint8_t* out;
    uint32_t capacity;
    std::optional<uint32_t> answer;
    uint32_t stored;
  } cases[] = {
      {"query", nullptr, 7, 0u, 32},
      {"short", &byte, 9, 0x81000009u, 32},
      {"exactly", &byte, 10, std::nullopt, 10},
      {"larger", &byte, 40, std::nullopt, 40},
  };
  for (const Case& c : cases) {
    uint32_t length = c.capacity;
    // Ten units needed, a fixed 32 reported (as an operation that asks for
    // more than its data).
    EXPECT_EQ(CheckOutLength(LengthLog{"Test::Tag", "asked 0x%x", "short 0x%x of 0x%x"}, 10, 32, c.out, &length),
              c.answer)
        << c.name;
    EXPECT_EQ(length, c.stored) << c.name;
  }
  EXPECT_EQ(CheckOutLength(LengthLog{}, 10, &byte, nullptr), 0x81000004u);
}

TEST(LengthRule, CopyStoresWhatTheOutputSays) {
  const std::array<char16_t, 4> text{u'a', u'b', u'c', 0};
  std::array<char16_t, 8> out{};
  uint32_t length = 8;
  // A text that reports its length without the terminator.
  EXPECT_EQ(CopyOut(tessmoor::LengthLog{}, std::span<const char16_t>(text), out.data(), &length, 3u), 0u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(out[2], u'c');
  length = 3;
  EXPECT_EQ(CopyOut(tessmoor::LengthLog{}, std::span<const char16_t>(text), out.data(), &length, 3u), 0x81000009u);
  EXPECT_EQ(length, 4u);
}

TEST(LengthRule, NullLengthIsABadArgument) {
  EXPECT_EQ(CopyOut(kData, nullptr, nullptr), 0x81000004u);
}

}  // namespace
