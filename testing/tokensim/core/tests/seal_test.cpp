// The seal-data area: the host's item layout written and read back, the
// bounds of the area, who may write, and that the area is kept.
#include "cipher_host.h"

namespace tokensim::test {
namespace {

// Builds the eight-byte command head: 0x80, the instruction byte, the offset as four big-endian
// bytes and the length as two big-endian bytes. For example, offset 8190 (0x1FFE) with length 2
// ends in 00 00 1F FE 00 02.
Bytes header(std::uint8_t ins, std::uint32_t offset, std::uint16_t length) {
  return {0x80, ins, static_cast<std::uint8_t>(offset >> 24), static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}
// A read sends only the head, with the number of bytes wanted in the length field.
Bytes sealRead(std::uint32_t offset, std::uint16_t length) { return header(0xDF, offset, length); }
Bytes sealWrite(std::uint32_t offset, const Bytes& data) {
  // The length field is the data size, so an empty write is the bare eight-byte head.
  return cat({header(0xFE, offset, static_cast<std::uint16_t>(data.size())), data});
}

Card authenticatedCard() {
  Card card = Card::factory({});
  // EXPECT rather than ASSERT, so a failed authentication still hands back a card and the later
  // checks still report.
  EXPECT_TRUE(authenticateDevice(card));
  return card;
}

TEST(SealData, ItemWrittenAndReadBackAsTheHostLaysItOut) {
  Card card = authenticatedCard();
  // The item is a two-byte length, 0x0003, followed by three bytes. The reads at offsets 0 and 2
  // show the area returns exactly those bytes, with 9000 appended.
  EXPECT_EQ(card.process(sealWrite(0, {0x00, 0x03, 0x41, 0x42, 0x43})), Bytes({0x90, 0x00}));
  EXPECT_EQ(card.process(sealRead(0, 2)), Bytes({0x00, 0x03, 0x90, 0x00}));
  EXPECT_EQ(card.process(sealRead(2, 3)), Bytes({0x41, 0x42, 0x43, 0x90, 0x00}));
  // Bytes never written read as zero.
  EXPECT_EQ(card.process(sealRead(100, 3)), Bytes({0, 0, 0, 0x90, 0x00}));
  // A fresh card with no authentication also reads zeros, so reading needs no condition.
  EXPECT_EQ(Card::factory({}).process(sealRead(0, 4)), Bytes({0, 0, 0, 0, 0x90, 0x00}));
}

TEST(SealData, Bounds) {
  Card card = authenticatedCard();
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
    std::size_t answerLength;
  } cases[] = {
      {"write the last two bytes", sealWrite(8190, {1, 2}), 0x9000, 0},
      {"write one byte past the end", sealWrite(8190, {1, 2, 3}), 0x6A84, 0},
      {"write far behind", sealWrite(0x10000000, {1}), 0x6A84, 0},
      {"write nothing at the end", sealWrite(8192, {}), 0x9000, 0},
      {"read the whole area", sealRead(0, 8192), 0x9000, 8192},
      {"read one byte past the end", sealRead(8191, 2), 0x6700, 0},
      {"read behind the end", sealRead(9000, 1), 0x6700, 0},
      {"read with the largest offset", sealRead(0xFFFFFFFF, 0xFFFF), 0x6700, 0},
  };
  // The area is 8192 bytes. A write passes while offset plus length is at most 8192 and otherwise
  // gets 6A84, while a read gets 6700. The last case's offset plus length does not fit in 32 bits
  // and must still be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = card.process(c.apdu);
    EXPECT_EQ(swOf(answer), c.sw);
    EXPECT_EQ(dataOf(answer).size(), c.answerLength);
  }
  // Reads back the first case, so the accepted write at the very end of the area really landed.
  EXPECT_EQ(card.process(sealRead(8190, 2)), Bytes({1, 2, 0x90, 0x00}));
}

// Reading is free; writing needs device authentication or a verified PIN.
TEST(SealData, WriteNeedsAuthentication) {
  Card card = Card::factory({});
  // Without any condition the write is refused with the bare status 6982, while a read on the same
  // card passes.
  EXPECT_EQ(card.process(sealWrite(0, {7})), Bytes({0x69, 0x82}));
  EXPECT_EQ(swOf(card.process(sealRead(0, 1))), 0x9000);

  const Bytes app = appRecord("APP", "admin", 5, "user", 5, 0xFF);
  ASSERT_TRUE(authenticateDevice(card));
  ASSERT_EQ(swOf(card.process(createApplication(app))), 0x9000);
  // The reset drops the device authentication used to create the application, so the next write is
  // refused again.
  card.reset();
  EXPECT_EQ(card.process(sealWrite(0, {7})), Bytes({0x69, 0x82}));
  const Bytes challenge = dataOf(card.process(genRandom(8)));
  // PIN verification works on a fresh challenge from the card, and the user PIN alone then allows
  // the write.
  ASSERT_EQ(swOf(card.process(verifyPin({0x00, 0x01}, kUser, "user", challenge))), 0x9000);
  EXPECT_EQ(card.process(sealWrite(0, {7})), Bytes({0x90, 0x00}));
}

class SealDataFile : public TempDirTest {};

TEST_F(SealDataFile, KeptAcrossSaveLoadAndReset) {
  const auto file = dir_ / "seal.token";
  {
    Card card = authenticatedCard();
    ASSERT_EQ(swOf(card.process(sealWrite(4000, textBytes("seal")))), 0x9000);
    ASSERT_TRUE(card.save(file));
  }
  auto card = Card::load(file);
  ASSERT_TRUE(card);
  // Load and then reset, so the read can only see what was kept as persistent state, not session
  // state.
  card->reset();
  EXPECT_EQ(dataOf(card->process(sealRead(4000, 4))), textBytes("seal"));
}

}  // namespace
}  // namespace tokensim::test
