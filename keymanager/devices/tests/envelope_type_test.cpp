/*
 * Checks that ClassifyWrappedKey judges a wrapped key by its length alone: 128 and 256 give
 * algorithm 1, 166 and 196 give algorithm 2, both with type 1. Any other length returns 0x8100000E
 * with both outputs zeroed, and a null output pointer returns 0x81000004 without writing the other
 * output.
 */
#include "devices/envelope_type.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvelopeType, LengthsTellTheEnvelope) {
  struct Case {
    uint32_t length;
    uint32_t result, alg, type;
  };
  const Case cases[] = {
      {128, 0, 1, 1},          {256, 0, 1, 1},          {166, 0, 2, 1},
      {196, 0, 2, 1},          {165, 0x8100000E, 0, 0}, {197, 0x8100000E, 0, 0},
      {140, 0x8100000E, 0, 0}, {0, 0x8100000E, 0, 0},   {268, 0x8100000E, 0, 0},
  };
  for (const Case& c : cases) {
    // 0xEE shows whether each output was written.
    uint32_t alg = 0xEE, type = 0xEE;
    EXPECT_EQ(tessmoor::ClassifyWrappedKey("T", c.length, &alg, &type), c.result) << c.length;
    EXPECT_EQ(alg, c.alg) << c.length;
    EXPECT_EQ(type, c.type) << c.length;
  }
}

TEST(EnvelopeType, MissingOutputIsABadArgument) {
  uint32_t out = 0xEE;
  EXPECT_EQ(tessmoor::ClassifyWrappedKey("T", 128, nullptr, &out), 0x81000004u);
  EXPECT_EQ(tessmoor::ClassifyWrappedKey("T", 128, &out, nullptr), 0x81000004u);
  EXPECT_EQ(out, 0xEEu);
}

}  // namespace
