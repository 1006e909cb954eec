// Seal data on emulated tokens: items written and read back, the exact
// headers, the card's area limits and the refusals before any command.
#include "host_crypto.h"
#include "token_session.h"

namespace {

using skftest::Bytes;

class SealTest : public skftest::TokenSession {
 protected:
  ULONG Write(ULONG offset, const Bytes& data) {
    return SKF_WriteSealData(dev_, offset, static_cast<ULONG>(data.size()),
                             const_cast<BYTE*>(data.data()));
  }
  // The item at `offset`: its length, then that many bytes.
  Bytes ReadItem(ULONG offset) {
    ULONG len = 0;
    EXPECT_EQ(SKF_ReadSealData(dev_, offset, &len, nullptr), SAR_OK);
    Bytes data(len, 0xEE);
    EXPECT_EQ(SKF_ReadSealData(dev_, offset, &len, data.data()), SAR_OK);
    EXPECT_EQ(len, data.size());
    return data;
  }
};

TEST_F(SealTest, AnItemIsWrittenAndReadBackWithItsLength) {
  DevAuth();
  StartTrace();
  ASSERT_EQ(Write(0, {0x41, 0x42, 0x43}), SAR_OK);
  EXPECT_EQ(ReadItem(0), (Bytes{0x41, 0x42, 0x43}));
  const auto sent = Sent();
  // The length query, then the read: the item's length and its data.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Bytes{0x80, 0xFE, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x03, 0x41, 0x42, 0x43}));
  EXPECT_EQ(sent[1], (Bytes{0x80, 0xDF, 0, 0, 0, 0, 0x00, 0x02}));
  EXPECT_EQ(sent[2], (Bytes{0x80, 0xDF, 0, 0, 0, 0, 0x00, 0x02}));
  EXPECT_EQ(sent[3], (Bytes{0x80, 0xDF, 0, 0, 0, 2, 0x00, 0x03}));

  // Items side by side, one of them empty, and one reaching the area's end.
  const Bytes big = skftest::Pattern(3000, 0x09);
  ASSERT_EQ(Write(100, big), SAR_OK);
  ASSERT_EQ(Write(3102, {}), SAR_OK);
  ASSERT_EQ(Write(8192 - 12, skftest::Pattern(10, 0x55)), SAR_OK);
  EXPECT_EQ(ReadItem(100), big);
  EXPECT_EQ(ReadItem(3102), Bytes{});
  EXPECT_EQ(ReadItem(8192 - 12), skftest::Pattern(10, 0x55));
  EXPECT_EQ(ReadItem(0), (Bytes{0x41, 0x42, 0x43}));
}

TEST_F(SealTest, AReadGivesTheItemsOwnBytesOnly) {
  DevAuth();
  ASSERT_EQ(Write(0, {0x41, 0x42, 0x43}), SAR_OK);
  ASSERT_EQ(Write(5, {0x51, 0x52, 0x53, 0x54}), SAR_OK);
  // A larger buffer receives the item and nothing of its neighbour.
  Bytes out(16, 0xEE);
  ULONG len = 16;
  ASSERT_EQ(SKF_ReadSealData(dev_, 0, &len, out.data()), SAR_OK);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(skftest::Sub(out, 0, 3), (Bytes{0x41, 0x42, 0x43}));
  EXPECT_EQ(skftest::Sub(out, 3, 13), Bytes(13, 0xEE));
  // A smaller one: the item's length, nothing written.
  out.assign(16, 0xEE);
  len = 2;
  EXPECT_EQ(SKF_ReadSealData(dev_, 5, &len, out.data()), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_F(SealTest, TheCardsAreaAndRightsAreMapped) {
  // Writing needs device authentication or a verified PIN.
  EXPECT_EQ(Write(0, {1, 2, 3}), SAR_USER_NOT_LOGGED_IN);
  DevAuth();
  // Beyond the card's area: no room when writing, a bad length when reading.
  EXPECT_EQ(Write(8192 - 4, {1, 2, 3}), SAR_NO_ROOM);
  Bytes out(16);
  ULONG len = 16;
  EXPECT_EQ(SKF_ReadSealData(dev_, 8192 - 1, &len, out.data()), SAR_INDATALENERR);
  EXPECT_EQ(len, 16u);
}

TEST_F(SealTest, LengthsAndOffsetsThatCannotFitAreRefusedBeforeAnyCommand) {
  DevAuth();
  StartTrace();
  Bytes buffer(70000);
  ULONG len = 4;
  EXPECT_EQ(SKF_ReadSealData(dev_, 0xFFFFFFFE, &len, buffer.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ReadSealData(dev_, 0xFFFFFFFF, &len, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ReadSealData(dev_, 0, nullptr, buffer.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WriteSealData(dev_, 0, 65534, buffer.data()), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteSealData(dev_, 0xFFFFFFF0, 15, buffer.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WriteSealData(dev_, 0, 3, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WriteSealData(nullptr, 0, 3, buffer.data()), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
