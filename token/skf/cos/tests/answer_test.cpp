// What the commands do with the card's answer, and what they refuse to send.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "cos/answers.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "fake_card.h"
#include "log/kiv_log.h"
#include "skf/skf.h"

namespace pemberx {
namespace {

using testing::Bytes;
using testing::Card;
using testing::Hex;
using testing::Rep;

// Any handle value serves; the functions under test only hand it on.
constexpr CardHandle kCard = 0x2A;
// In the app-scoped file and PIN commands these bytes become P1 and P2 or lead the data.
const AppID kApp{0x12, 0x34};
const Ref4 kRef{0x12, 0x34, 0x00, 0x07};
const KeyRef kKey{0x12, 0x34, 0x00, 0x07, 0x00, 0x09};

class CosAnswerTest : public ::testing::Test {
 protected:
  // Resetting the shared fake card here keeps the queued answers, recorded commands and log lines
  // of one test out of the next. Looping tests reset again for each case.
  void SetUp() override { Card().Reset(); }
};

TEST_F(CosAnswerTest, SuccessCopiesTheAnswerBytes) {
  Card().Answer(Hex("01 02 03 04 05 06 07 08"));
  // The 0xEE fill and outLen 99 show what the call really wrote: only the first 8 bytes change,
  // and outLen is overwritten.
  Bytes out(16, 0xEE);
  std::uint32_t outLen = 99;
  ASSERT_EQ(COS_GenRandom(kCard, 8, out, outLen), 0u);
  EXPECT_EQ(outLen, 8u);
  EXPECT_EQ(out, Hex("01 02 03 04 05 06 07 08 EE EE EE EE EE EE EE EE"));
}

TEST_F(CosAnswerTest, AnswerMayBeShorterThanAsked) {
  Card().Answer(Hex("AA BB"));
  Bytes out(16);
  std::uint32_t outLen = 0;
  // Le 16 with a 2-byte answer passes, because ExchangeRaw refuses only answers longer than Le.
  ASSERT_EQ(COS_ReadFile(kCard, kApp, "tokendb", 0, 16, out, outLen), 0u);
  EXPECT_EQ(outLen, 2u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
}

TEST_F(CosAnswerTest, FailedCommandReturnsItsStatusWordAndCopiesNothing) {
  struct Case {
    std::uint32_t cardSw;
    std::uint32_t expected;
  };
  // 0xFFFFFFFF is the transport's failed-exchange code, which Exchange turns into
  // kExchangeFailedSw. The other words are not 9000, so ExchangeRaw hands them back unchanged.
  const Case cases[] = {
      {0x63C5, 0x63C5}, {0x6A88, 0x6A88}, {0x6FC0, 0x6FC0}, {0x6A94, 0x6A94},
      {0xFFFFFFFF, kExchangeFailedSw},  // a failed exchange is seen as 0xFFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardSw);
    Card().Reset();
    Card().Answer(Hex("01 02 03"), c.cardSw);
    Bytes out(16, 0xEE);
    std::uint32_t outLen = 99;
    EXPECT_EQ(COS_OpenApplication(kCard, "VELK_APP", out, outLen), c.expected);
    EXPECT_EQ(outLen, 0u);
    // A failing status returns from ExchangeRaw before the copy, so out keeps its fill and outLen
    // stays at the 0 set on entry.
    EXPECT_EQ(out, Rep(0xEE, 16));
    // Exactly one command per case, so a failure is not retried.
    EXPECT_EQ(Card().commands.size(), 1u);
  }
}

// Besides 9000, only a descriptor's alsoSuccess word counts as success in ExchangeRaw. The
// expectations show 6A94 is that word for CloseContainer but not for DeleteContainer.
TEST_F(CosAnswerTest, CloseContainerCounts6A94AsSuccessOtherCommandsDoNot) {
  Card().Answer({}, 0x6A94);
  EXPECT_EQ(COS_CloseContainer(kCard, kRef), 0u);
  Card().Answer({}, 0x6A86);
  EXPECT_EQ(COS_CloseContainer(kCard, kRef), 0x6A86u);
  Card().Answer({}, 0xFFFFFFFF);
  // A failed exchange returns before the success check, so it never counts as success.
  EXPECT_EQ(COS_CloseContainer(kCard, kRef), kExchangeFailedSw);
  Card().Answer({}, 0x6A94);
  EXPECT_EQ(COS_DeleteContainer(kCard, kApp, "c1"), 0x6A94u);
}

TEST_F(CosAnswerTest, AnswerLargerThanTheOutputOrTheLeIsRefused) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::size_t answered;
    std::function<std::uint32_t(Out, std::uint32_t&)> send;
  };
  // Each case passes the checks made before sending and fails only after the answer arrives. The
  // answer is over out's size, over Le (10, 3, the digest length 32, or the seal length 3), or
  // over Transmit's answer buffer. The single recorded command shows the card was reached.
  const Case cases[] = {
      {"Le 0000, answer over capacity", 8, 9,
       [](Out o, std::uint32_t& n) { return COS_EnumApplication(kCard, o, n); }},
      {"answer over Le 000A", 64, 11,
       [](Out o, std::uint32_t& n) { return COS_OpenApplication(kCard, "VELK_APP", o, n); }},
      {"answer over Le 0003", 64, 4,
       [](Out o, std::uint32_t& n) { return COS_GetPinInfo(kCard, 1, kApp, o, n); }},
      {"answer over the digest length", 64, 33,
       [](Out o, std::uint32_t& n) { return COS_DigestFinal(kCard, 32, o, n); }},
      {"pass-through over capacity", 4, 5,
       [](Out o, std::uint32_t& n) { return COS_Transmit(kCard, Hex("80 50 00 00 08"), o, n); }},
      {"seal data over the length", 64, 4,
       [](Out o, std::uint32_t& n) { return COS_ReadSealData(kCard, 0, 3, o, n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Card().Reset();
    Card().Answer(Rep(0x5A, c.answered));
    Bytes out(c.capacity, 0xEE);
    std::uint32_t outLen = 99;
    EXPECT_EQ(c.send(out, outLen), kExchangeFailedSw);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(out, Rep(0xEE, c.capacity));
    EXPECT_EQ(Card().commands.size(), 1u);
  }
}

// The check is strictly greater-than, so an answer of exactly 10 bytes into 10 bytes of room
// passes.
TEST_F(CosAnswerTest, AnswerFillingTheOutputExactlyIsAccepted) {
  Card().Answer(Rep(0x5A, 10));
  Bytes out(10);
  std::uint32_t outLen = 0;
  EXPECT_EQ(COS_OpenApplication(kCard, "VELK_APP", out, outLen), 0u);
  EXPECT_EQ(outLen, 10u);
  EXPECT_EQ(out, Rep(0x5A, 10));
}

TEST_F(CosAnswerTest, TransmitCopiesTheDataWithoutStatusBytes) {
  Card().Answer(Hex("11 22 33"));
  Bytes out(3);
  std::uint32_t outLen = 0;
  ASSERT_EQ(COS_Transmit(kCard, Hex("80 50 00 00 03"), out, outLen), 0u);
  // outLen counts the data bytes only; the two status bytes are not handed back.
  EXPECT_EQ(outLen, 3u);
  EXPECT_EQ(out, Hex("11 22 33"));
  Card().Answer({}, 0x6982);
  // Transmit returns a word other than 9000 as it is rather than as a failure; with no data sent,
  // outLen is 0.
  EXPECT_EQ(COS_Transmit(kCard, Hex("80 02 00 00 00"), out, outLen), 0x6982u);
  EXPECT_EQ(outLen, 0u);
  // Data that comes with another status word is handed back too.
  Card().Answer(Hex("AA BB"), 0x6283);
  EXPECT_EQ(COS_Transmit(kCard, Hex("80 50 00 00 02"), out, outLen), 0x6283u);
  EXPECT_EQ(outLen, 2u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Hex("AA BB"));
  // An answer larger than the caller's buffer is refused, nothing copied.
  Card().Answer(Rep(0x77, 4));
  Bytes small(3, 0);
  // The command still goes to the card, because COS_Transmit exchanges first and checks the length
  // afterwards.
  EXPECT_EQ(COS_Transmit(kCard, Hex("80 50 00 00 04"), small, outLen), kExchangeFailedSw);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(small, Bytes(3, 0));
}

// Requests refused before anything reaches the card.
TEST_F(CosAnswerTest, RefusesBeforeSending) {
  struct Case {
    const char* what;
    std::function<std::uint32_t()> send;
  };
  // 0x10000 is one byte past the 65535 limit of the 16-bit length fields.
  static const Bytes tooLong = Rep(0x01, 0x10000);
  static const Bytes cipher513 = Rep(0xC1, 513);
  static const std::array<std::uint8_t, 32> z{};
  // Each case trips a check that runs before the transport is called, so the fake card records no
  // command.
  const Case cases[] = {
      {"command data over 65535 bytes",
       [] { return COS_DigestUpdate(kCard, tooLong); }},
      {"command data over 65535 bytes with key",
       [] { return COS_MacUpdate(kCard, kKey, Rep(0x01, 0xFFFF - 5)); }},
      {"Le larger than the output",
       [] {
         Bytes out(8);
         std::uint32_t n = 0;
         return COS_GenRandom(kCard, 9, out, n);
       }},
      {"count beyond a 2-byte Le",
       [] {
         // out is made large enough to pass ExchangeRaw's out-size check, so the refusal comes
         // from the Le width alone.
         Bytes out(0x20000);
         std::uint32_t n = 0;
         return COS_GenRandom(kCard, 0x10000, out, n);
       }},
      {"file offset of 65536",
       [] {
         Bytes out(16);
         std::uint32_t n = 0;
         return COS_ReadFile(kCard, kApp, "f", 0x10000, 4, out, n);
       }},
      {"file size of 65536",
       [] {
         // 0x10000 bytes of room, so only the 16-bit size check in COS_ReadFile refuses.
         Bytes out(0x10000);
         std::uint32_t n = 0;
         return COS_ReadFile(kCard, kApp, "f", 0, 0x10000, out, n);
       }},
      {"write offset of 65536",
       [] { return COS_WriteFile(kCard, kApp, "f", 0x10000, Hex("01")); }},
      {"file name over 32 bytes", [] { return COS_CreateFile(kCard, kApp, std::string(33, 'f'), 1, 0, 0); }},
      {"RSA bit length beyond 2 bytes",
       [] {
         Bytes out(4096);
         std::uint32_t n = 0;
         return COS_GenRSAKeyPair(kCard, kRef, 0x10000, out, n);
       }},
      {"SM2 cipher over the 512-byte field",
       [] {
         Bytes out(1024);
         std::uint32_t n = 0;
         return COS_ECCPriDecrypt(kCard, 1, kRef, {z, z, z, cipher513}, out, n);
       }},
      {"seal read over 65535",
       [] {
         // A large output again, so the refusal comes from the length check in COS_ReadSealData.
         Bytes out(0x20000);
         std::uint32_t n = 0;
         return COS_ReadSealData(kCard, 0, 0x10000, out, n);
       }},
      {"seal write over 65535", [] { return COS_WriteSealData(kCard, 0, tooLong); }},
      {"pass-through of nothing",
       [] {
         Bytes out(8);
         std::uint32_t n = 0;
         // An empty command is refused in Exchange before the transport is called.
         return COS_Transmit(kCard, {}, out, n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Card().Reset();
    EXPECT_EQ(c.send(), kExchangeFailedSw);
    EXPECT_TRUE(Card().commands.empty());
  }
}

TEST_F(CosAnswerTest, LongestCommandDataIsSent) {
  ASSERT_EQ(COS_DigestUpdate(kCard, Rep(0x01, 0xFFFF)), 0u);
  ASSERT_EQ(Card().commands.size(), 1u);
  // Four header bytes and the three-byte extended length 00 FF FF, then 65535 data bytes, give
  // 65542 in all, with no Le field after them.
  EXPECT_EQ(Card().commands[0].size(), 7u + 0xFFFF);
  EXPECT_EQ(Bytes(Card().commands[0].begin(), Card().commands[0].begin() + 7),
            Hex("80 B8 00 00 00 FF FF"));
}

TEST_F(CosAnswerTest, RequestsForNothingSucceedWithoutACommand) {
  Bytes out(8, 0xEE);
  std::uint32_t outLen = 99;
  // Zero counts return before framing, as COS_ReadFile and COS_ReadSealData do, because Le 0 would
  // ask for everything. outLen still ends at 0 and out keeps its fill.
  EXPECT_EQ(COS_GenRandom(kCard, 0, out, outLen), 0u);
  EXPECT_EQ(outLen, 0u);
  outLen = 99;
  EXPECT_EQ(COS_ReadFile(kCard, kApp, "tokendb", 0, 0, out, outLen), 0u);
  EXPECT_EQ(outLen, 0u);
  outLen = 99;
  EXPECT_EQ(COS_ReadSealData(kCard, 0, 0, out, outLen), 0u);
  EXPECT_EQ(outLen, 0u);
  EXPECT_TRUE(Card().commands.empty());
  EXPECT_EQ(out, Rep(0xEE, 8));
}

TEST_F(CosAnswerTest, CommandFailureLogsTheCommandAndMaps) {
  EXPECT_EQ(cmd::kVerifyPin.Name(), "COS_VerifyPin");
  EXPECT_EQ(CommandFailure(cmd::kVerifyPin, StatusTable::verifyPin, 0x63C5), SAR_PIN_INCORRECT);
  // 0xFFFF reaches no row, since MapStatusWord sends any word of 0xFFFF or more to
  // SAR_CARD_STATUS_ERR. The raw value is still logged.
  EXPECT_EQ(CommandFailure(cmd::kCloseContainer, StatusTable::closeContainer, 0xFFFF),
            SAR_CARD_STATUS_ERR);
  ASSERT_EQ(Card().log.size(), 2u);
  EXPECT_EQ(Card().log[0].level, kivlog::kError);
  // The logged message is the command name with a trailing period, and the status word travels as
  // the value.
  EXPECT_EQ(Card().log[0].message, "COS_VerifyPin.");
  EXPECT_EQ(Card().log[0].value, 0x63C5u);
  EXPECT_EQ(Card().log[1].message, "COS_CloseContainer.");
  EXPECT_EQ(Card().log[1].value, 0xFFFFu);
}

TEST(CosMultiSzLen, MeasuresUpToTheFirstPairOfNuls) {
  struct Case {
    const char* what;
    Bytes list;
    std::uint32_t expected;
  };
  Bytes full(1024, 'A');
  Bytes pairAtEnd(1024, 'A');
  // The pair ends exactly at byte 1024, the largest length still reported.
  pairAtEnd[1022] = 0;
  pairAtEnd[1023] = 0;
  Bytes pairBeyond(2000, 'A');
  // A pair past the first 1024 bytes is not seen, so this list counts as having no pair.
  pairBeyond[1500] = 0;
  pairBeyond[1501] = 0;
  Bytes zeroed(1024, 0);
  // The expected values count both NULs of the pair. An empty or all-zero list gives 2, a list
  // missing its last NUL counts as if it were there ("A" NUL gives 3, "AB" gives 4), and no pair
  // within 1024 bytes gives 0.
  const Case cases[] = {
      {"empty answer", {}, 2},
      {"zero-filled buffer", zeroed, 2},
      {"one name", Bytes{'V', 'E', 'L', 'K', '_', 'A', 'P', 'P', 0, 0}, 10},
      {"two names", Bytes{'A', 0, 'B', 'C', 0, 0, 'Z'}, 6},
      {"bytes after the pair are not counted", Bytes{'A', 0, 0, 'B', 0, 0}, 3},
      {"last NUL missing", Bytes{'A', 0}, 3},
      {"no NUL at all in a short list", Bytes{'A', 'B'}, 4},
      {"pair in the last two scanned bytes", pairAtEnd, 1024},
      {"no pair within 1024 bytes", full, 0},
      {"pair only beyond 1024 bytes", pairBeyond, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Kiv_MultiSzLen(c.list), c.expected);
  }
}

TEST(CosReadUInt32BE, ReadsHighByteFirst) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x00, 0x01, 0x00};
  // The high byte comes first, so 00 00 01 00 reads as 0x100 = 256.
  EXPECT_EQ(Kiv_ReadUInt32BE(bytes), 256u);
  const std::array<std::uint8_t, 4> high{0xFE, 0xDC, 0xBA, 0x98};
  EXPECT_EQ(Kiv_ReadUInt32BE(high), 0xFEDCBA98u);
}

}  // namespace
}  // namespace pemberx
