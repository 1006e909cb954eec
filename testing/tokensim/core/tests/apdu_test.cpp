// Command framing: each shape, the case-3-with-Lc-0 rule, CLA and INS checks
// and length errors.
#include <set>
#include <utility>
#include <variant>

#include "apdu.h"
#include "status_words.h"
#include "test_support.h"

namespace tokensim::test {
namespace {

// One row of the framing table. A refusal of 0 means the frame must parse; command, dataSize and
// le are then checked against the parsed Command.
struct FrameCase {
  const char* what;
  Bytes apdu;
  std::string_view command;  // expected row, empty when refused
  std::size_t dataSize = 0;
  std::uint32_t le = 0;
  std::uint16_t refusal = 0;
};

std::vector<FrameCase> frameCases() {
  const Bytes two{0x41, 0x42};
  // Only GET RESPONSE uses the short form. Every other command uses extended lengths: 00 followed
  // by a two-byte Lc or Le. In the extended form an Le of 0000 stays 0, while a short Le of 00
  // becomes 256. For INS DF and FE, P1 P2 and the next two bytes form a 32-bit offset, followed by
  // a two-byte length and, for writes, that many data bytes.
  return {
      {"case 2, Le all", ext2(0x80, 0x04, 0, 0, 0), "COS_GetDevInfo", 0, 0},
      {"case 2, Le 8", ext2(0x80, 0x50, 0, 0, 8), "COS_GenRandom", 0, 8},
      {"case 3 with data", ext3(0x80, 0x18, 0, 1, Bytes(18, 0x11)), "COS_VerifyPin", 18, 0},
      {"case 3 with Lc 0 is case 3", {0x80, 0x1C, 0, 0, 0, 0, 0}, "COS_ClearSecureState", 0, 0},
      {"case 3 label with Lc 0", {0x80, 0x02, 0, 0, 0, 0, 0}, "COS_SetLabel", 0, 0},
      {"case 4", ext4(0x80, 0x26, 0, 0, two, 0x000A), "COS_OpenApplication", 2, 10},
      {"case 4 with Lc 0", ext4(0x80, 0xBA, 0, 0, {}, 0x0020), "COS_DigestFinal", 0, 32},
      {"case 3, CLA 84", ext3(0x84, 0x12, 0, 0, Bytes(36, 1)), "COS_ChangeDevAuthKey", 36, 0},
      {"long case 3", ext3(0x80, 0x3A, 0, 0, Bytes(0x1234, 7)), "COS_WriteFile", 0x1234, 0},
      {"seal read", {0x80, 0xDF, 0, 0, 0, 2, 0, 3}, "COS_ReadSealData", 0, 0},
      {"seal write", {0x80, 0xFE, 0, 0, 0, 0, 0, 5, 0, 3, 0x41, 0x42, 0x43}, "COS_WriteSealData", 5, 0},
      {"GET RESPONSE", {0x00, 0xC0, 0, 0, 0x10}, "GET RESPONSE", 0, 16},
      {"GET RESPONSE Le 00 is 256", {0x00, 0xC0, 0, 0, 0x00}, "GET RESPONSE", 0, 256},
      {"INS C0 with CLA 80", ext3(0x80, 0xC0, 0, 0, two), "COS_MacUpdate", 2, 0},

      {"unknown INS", ext2(0x80, 0x06, 0, 0, 0), "", 0, 0, sw::insNotSupported},
      {"ISO GET DATA is not in the set", ext2(0x00, 0xCA, 0, 0, 0), "", 0, 0, sw::insNotSupported},
      {"ISO SELECT meets COS_EncryptInit", ext3(0x00, 0xA4, 4, 0, two), "", 0, 0, sw::claNotSupported},
      {"CLA 84 for a CLA-80 command", ext2(0x84, 0x04, 0, 0, 0), "", 0, 0, sw::claNotSupported},
      {"CLA 80 for a CLA-84 command", ext3(0x80, 0x12, 0, 0, two), "", 0, 0, sw::claNotSupported},
      {"CLA 00 for random", ext2(0x00, 0x50, 0, 0, 8), "", 0, 0, sw::claNotSupported},
      {"empty", {}, "", 0, 0, sw::wrongLength},
      {"one byte", {0x80}, "", 0, 0, sw::wrongLength},
      {"header only", {0x80, 0x04, 0, 0}, "", 0, 0, sw::wrongLength},
      {"case 2 in short form", {0x80, 0x50, 0, 0, 0x08}, "", 0, 0, sw::wrongLength},
      {"case 2 with a trailing byte", {0x80, 0x04, 0, 0, 0, 0, 0, 0}, "", 0, 0, sw::wrongLength},
      {"case 2 without the 00 marker", {0x80, 0x04, 0, 0, 1, 0, 0}, "", 0, 0, sw::wrongLength},
      {"case 3 Lc beyond the data", {0x80, 0x02, 0, 0, 0, 0, 5, 0x41}, "", 0, 0, sw::wrongLength},
      {"case 3 data beyond Lc", {0x80, 0x02, 0, 0, 0, 0, 1, 0x41, 0x42}, "", 0, 0, sw::wrongLength},
      {"case 3 Lc cut short", {0x80, 0x02, 0, 0, 0, 0}, "", 0, 0, sw::wrongLength},
      {"case 4 without Le", ext3(0x80, 0x26, 0, 0, two), "", 0, 0, sw::wrongLength},
      {"case 4 in case-2 shape", {0x80, 0xBA, 0, 0, 0, 0, 0}, "", 0, 0, sw::wrongLength},
      {"case 4 with half an Le", {0x80, 0xBA, 0, 0, 0, 0, 0, 0}, "", 0, 0, sw::wrongLength},
      {"seal header cut short", {0x80, 0xDF, 0, 0, 0, 0, 0}, "", 0, 0, sw::wrongLength},
      {"seal read with data", {0x80, 0xDF, 0, 0, 0, 0, 0, 1, 0x41}, "", 0, 0, sw::wrongLength},
      {"seal write short of its length", {0x80, 0xFE, 0, 0, 0, 0, 0, 3, 0x41}, "", 0, 0, sw::wrongLength},
      {"GET RESPONSE in extended form", ext2(0x00, 0xC0, 0, 0, 0x10), "", 0, 0, sw::wrongLength},
  };
}

TEST(CommandFraming, ParsesEachShapeAndRefusesWhatDoesNotFit) {
  for (const auto& c : frameCases()) {
    SCOPED_TRACE(c.what);
    // parseCommand yields either a Command or the status word the card should answer with.
    const auto parsed = parseCommand(c.apdu);
    if (c.refusal != 0) {
      ASSERT_TRUE(std::holds_alternative<std::uint16_t>(parsed));
      EXPECT_EQ(std::get<std::uint16_t>(parsed), c.refusal);
      continue;
    }
    // If parsing failed, the refusal word is printed in hex to show which check tripped.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed))
        << std::hex << std::get<std::uint16_t>(parsed);
    const auto& cmd = std::get<Command>(parsed);
    EXPECT_EQ(cmd.spec->name, c.command);
    EXPECT_EQ(cmd.data.size(), c.dataSize);
    EXPECT_EQ(cmd.le, c.le);
  }
}

TEST(CommandFraming, SealHeaderCarriesOffsetAndLength) {
  const Bytes write{0x80, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0xAA, 0xBB};
  const auto parsed = parseCommand(write);
  ASSERT_TRUE(std::holds_alternative<Command>(parsed));
  const auto& cmd = std::get<Command>(parsed);
  EXPECT_EQ(cmd.offset, 0x01020304u);
  EXPECT_EQ(cmd.sealLength, 2u);
  // data is a view into the APDU, copied here for comparison. It holds exactly sealLength bytes.
  EXPECT_EQ(Bytes(cmd.data.begin(), cmd.data.end()), (Bytes{0xAA, 0xBB}));

  const Bytes read{0x80, 0xDF, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF};
  const auto parsedRead = parseCommand(read);
  ASSERT_TRUE(std::holds_alternative<Command>(parsedRead));
  // Offset 00 00 00 02 is read big-endian and sealLength FF FF as 65535.
  EXPECT_EQ(std::get<Command>(parsedRead).offset, 2u);
  EXPECT_EQ(std::get<Command>(parsedRead).sealLength, 0xFFFFu);
}

TEST(CommandFraming, EveryClaInsPairHasOneRow) {
  std::set<std::pair<std::uint8_t, std::uint8_t>> seen;
  for (const auto& row : commandTable()) {
    // insert reports false for a pair already seen, and the message names the duplicate row.
    EXPECT_TRUE(seen.insert({row.cla, row.ins}).second) << row.name;
  }
  // The device, PIN, application, file, container, crypto and seal commands
  // of the card, plus GET RESPONSE.
  EXPECT_EQ(seen.size(), 75u);
}

// Through the card: framing is checked before the command is looked at.
TEST(CommandFraming, CardAnswersFramingErrorsBeforeAnythingElse) {
  auto card = Card::factory({});
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"badly framed", {0x80, 0x18, 0, 1, 0, 0, 18}, 0x6700},
      {"unknown INS", ext2(0x80, 0x06, 0, 0, 0), 0x6D00},
      {"wrong CLA", ext2(0x84, 0x50, 0, 0, 8), 0x6E00},
      {"Le below the answer", ext2(0x80, 0x04, 0, 0, 0x0010), 0x6700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = card.process(c.apdu);
    // Every refusal is a bare two-byte status word with no data.
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(swOf(answer), c.sw);
  }
  // The card answers the whole command set: no row is left without a handler.
  for (const auto& spec : commandTable()) {
    EXPECT_NE(spec.handler, nullptr) << spec.name;
  }
}

TEST(CommandFraming, LeAtOrAboveTheAnswerGetsAllOfIt) {
  auto card = Card::factory({});
  // 296 is 0x128. An Le of exactly that, anything above it, or 0000 all get the whole DEVINFO
  // answer, whereas 0x0010 above got 6700.
  for (const std::uint16_t le : {0x0000, 0x0128, 0x0200, 0xFFFF}) {
    SCOPED_TRACE(le);
    const auto answer = card.process(ext2(0x80, 0x04, 0, 0, le));
    EXPECT_EQ(swOf(answer), 0x9000);
    EXPECT_EQ(dataOf(answer).size(), 296u);
  }
}

TEST(Atr, AnnouncesT1AndNamesTheEmulator) {
  const auto atr = Card::atr();
  ASSERT_GE(atr.size(), 4u);
  EXPECT_EQ(atr[0], 0x3B);
  // Walk the interface bytes; collect the protocols the TDi bytes name.
  std::set<int> protocols;
  std::size_t i = 1;
  // In T0, the high nibble marks which of TA1 to TD1 follow and the low nibble counts the
  // historical bytes. For example, T0 = 88 would mean only TD1 follows, with eight historical
  // bytes.
  std::uint8_t y = atr[1] >> 4;
  const std::size_t historical = atr[1] & 0x0F;
  ++i;
  while (true) {
    // Bits 1, 2 and 4 each skip a present TA, TB or TC. Bit 8 means a TD byte follows: its low
    // nibble names a protocol and its high nibble is the next mask.
    for (std::uint8_t bit : {0x1, 0x2, 0x4}) {
      if (y & bit) ++i;
    }
    if (!(y & 0x8)) break;
    ASSERT_LT(i, atr.size());
    protocols.insert(atr[i] & 0x0F);
    y = atr[i] >> 4;
    ++i;
  }
  EXPECT_TRUE(protocols.contains(1));
  // After the interface bytes come the historical bytes, then exactly one check byte.
  ASSERT_EQ(atr.size(), i + historical + 1) << "historical bytes then TCK";
  EXPECT_EQ(std::string(atr.begin() + i, atr.begin() + i + historical), "TOKENSIM");
  std::uint8_t x = 0;
  // TCK makes the XOR of every byte after TS equal zero, so the running XOR must end at 0.
  for (std::size_t k = 1; k < atr.size(); ++k) x ^= atr[k];
  EXPECT_EQ(x, 0) << "TCK";
}

}  // namespace
}  // namespace tokensim::test
