/*
 * Checks ReturnOutput, the helper that hands a finished result back under the two-call convention.
 */
#include "foundation/crypto/crypto_msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessmoor {
namespace {

constexpr const char* kTag = "CTestMsg::Final";

// The tag only names the caller. The cases are a null buffer that asks for the length, a buffer
// one byte short, a buffer three bytes too big, and a missing length pointer.
TEST(ReturnOutput, TwoCallConvention) {
  const std::vector<uint8_t> result = {1, 2, 3, 4, 5};

  uint32_t len = 0;
  EXPECT_EQ(ReturnOutput(kTag, result, nullptr, &len), KMR_SUCCESS);
  EXPECT_EQ(len, 5u);

  std::vector<uint8_t> small(4, 0xEE);
  len = 4;
  EXPECT_EQ(ReturnOutput(kTag, result, small.data(), &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 5u);  // the length needed, not the capacity
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));

  std::vector<uint8_t> big(8, 0xEE);
  len = 8;
  EXPECT_EQ(ReturnOutput(kTag, result, big.data(), &len), KMR_SUCCESS);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 5), result);
  // Bytes past the result length must stay as they were.
  EXPECT_EQ(big[5], 0xEE);

  EXPECT_EQ(ReturnOutput(kTag, result, big.data(), nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(ReturnOutput(kTag, result, nullptr, nullptr), KMR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tessmoor
