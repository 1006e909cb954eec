// The 61xx / GET RESPONSE and 6Cxx / resend procedures on the card side.
#include "test_support.h"

namespace tokensim::test {
namespace {

// GET RESPONSE asking for everything: a short-form Le of 00 stands for 256.
const Bytes kGetResponse00{0x00, 0xC0, 0x00, 0x00, 0x00};

Bytes getResponse(std::uint8_t le) { return {0x00, 0xC0, 0x00, 0x00, le}; }

// A challenge fetched by whatever procedure, proved to be the card's own by
// authenticating with it: a command carried out twice would have replaced it.
void expectChallengeIsTheCards(Card& card, const Bytes& challenge) {
  // Device authentication uses the challenge exactly as it was fetched. If a procedure had run GEN
  // RANDOM twice, the card's current challenge would differ and this would fail.
  const auto answer = card.process(devAuth(hostCryptogram(kDefaultDevKey, challenge)));
  EXPECT_EQ(swOf(answer), 0x9000);
}

TEST(GetResponse, HandsOverTheHeldAnswerOnce) {
  auto card = Card::factory({});
  const auto direct = card.process(getDevInfo());

  // Under the getResponse procedure, the card runs the command and keeps the full answer. It sends
  // back only 61 xx.
  const auto announced = card.process(getDevInfo(), AnswerProcedure::getResponse);
  EXPECT_EQ(announced, (Bytes{0x61, 0x00})) << "296 bytes are announced as 00";
  EXPECT_EQ(card.process(kGetResponse00), direct);
  EXPECT_EQ(card.process(kGetResponse00), (Bytes{0x69, 0x85})) << "taken already";
}

TEST(GetResponse, ShortAnswerIsAnnouncedWithItsLength) {
  auto card = Card::factory({});
  EXPECT_EQ(card.process(genRandom(8), AnswerProcedure::getResponse), (Bytes{0x61, 0x08}));
  const auto answer = card.process(getResponse(0x08));
  ASSERT_EQ(swOf(answer), 0x9000);
  ASSERT_EQ(dataOf(answer).size(), 8u);
  expectChallengeIsTheCards(card, dataOf(answer));
}

TEST(GetResponse, AnswersWithoutDataAreNotHeld) {
  auto card = Card::factory({});
  ASSERT_TRUE(authenticateDevice(card));
  // A bare 9000 has no data to hold, so it is sent as it is. Error words such as 6700 and 6D00 are
  // never turned into 61 xx either, which leaves nothing for GET RESPONSE.
  EXPECT_EQ(card.process(setLabel("X"), AnswerProcedure::getResponse), (Bytes{0x90, 0x00}));
  EXPECT_EQ(card.process(genRandom(0), AnswerProcedure::getResponse), (Bytes{0x67, 0x00}));
  EXPECT_EQ(card.process(ext2(0x80, 0x06, 0, 0, 0), AnswerProcedure::getResponse),
            (Bytes{0x6D, 0x00}));
  EXPECT_EQ(card.process(kGetResponse00), (Bytes{0x69, 0x85}));
}

TEST(GetResponse, AnyOtherCommandDropsTheHeldAnswer) {
  const struct {
    const char* what;
    Bytes between;
  } cases[] = {
      {"a command", setLabel("Y")},
      {"a refused command", ext2(0x80, 0x06, 0, 0, 0)},
      {"garbage", {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh card, so one case's leftovers cannot mask another.
    auto card = Card::factory({});
    EXPECT_EQ(card.process(genRandom(8), AnswerProcedure::getResponse), (Bytes{0x61, 0x08}));
    card.process(c.between);
    EXPECT_EQ(card.process(getResponse(0x08)), (Bytes{0x69, 0x85}));
  }
}

TEST(GetResponse, NeedsP1P2Zero) {
  auto card = Card::factory({});
  card.process(genRandom(8), AnswerProcedure::getResponse);
  // P1 of 01 makes the card refuse with 6A86 instead of handing the held answer over.
  EXPECT_EQ(card.process(Bytes{0x00, 0xC0, 0x01, 0x00, 0x08}), (Bytes{0x6A, 0x86}));
}

TEST(WrongLength, ShortResendReturnsTheHeldAnswerWithoutRunningAgain) {
  auto card = Card::factory({});
  // 6C08 tells the host to resend with Le 08. GEN RANDOM has already run once, and its result is
  // held.
  EXPECT_EQ(card.process(genRandom(8), AnswerProcedure::wrongLength), (Bytes{0x6C, 0x08}));
  // The resend may itself arrive under an injected procedure; it is the held
  // answer all the same.
  const auto answer =
      card.process(Bytes{0x80, 0x50, 0x00, 0x00, 0x08}, AnswerProcedure::wrongLength);
  ASSERT_EQ(swOf(answer), 0x9000);
  ASSERT_EQ(dataOf(answer).size(), 8u);
  expectChallengeIsTheCards(card, dataOf(answer));
  // The short-form resend is accepted only while an answer is held. After that it is an ordinary
  // badly framed case 2 command, which gets 6700.
  EXPECT_EQ(card.process(Bytes{0x80, 0x50, 0x00, 0x00, 0x08}), (Bytes{0x67, 0x00}))
      << "nothing held any more";
}

TEST(WrongLength, FullResendWithLeXxReturnsTheHeldAnswer) {
  auto card = Card::factory({});
  EXPECT_EQ(card.process(genRandom(16), AnswerProcedure::wrongLength), (Bytes{0x6C, 0x10}));
  // The extended form of the same command, with the announced Le, also counts as the resend. The
  // challenge checked is therefore the held one, not a new one.
  const auto answer = card.process(genRandom(16));
  ASSERT_EQ(swOf(answer), 0x9000);
  ASSERT_EQ(dataOf(answer).size(), 16u);
  expectChallengeIsTheCards(card, dataOf(answer));
}

TEST(WrongLength, LongAnswerIsAnnouncedAs6C00) {
  auto card = Card::factory({});
  const auto direct = card.process(getDevInfo());
  // 296 bytes cannot be named in one length byte, so the card answers 6C00. The short resend with
  // Le 00 then returns the held answer.
  EXPECT_EQ(card.process(getDevInfo(), AnswerProcedure::wrongLength), (Bytes{0x6C, 0x00}));
  EXPECT_EQ(card.process(Bytes{0x80, 0x04, 0x00, 0x00, 0x00}), direct);
}

TEST(WrongLength, ResendThatDoesNotMatchIsAnOrdinaryCommand) {
  const struct {
    const char* what;
    Bytes resend;
    std::uint16_t sw;
  } cases[] = {
      {"other length byte", {0x80, 0x50, 0x00, 0x00, 0x07}, 0x6700},
      {"other P2", {0x80, 0x50, 0x00, 0x01, 0x08}, 0x6700},
      {"GET RESPONSE", {0x00, 0xC0, 0x00, 0x00, 0x08}, 0x6985},
      {"full form with other Le", genRandom(4), 0x9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = Card::factory({});
    EXPECT_EQ(card.process(genRandom(8), AnswerProcedure::wrongLength), (Bytes{0x6C, 0x08}));
    // The last case runs GEN RANDOM afresh and succeeds. Even that discards the held answer, as
    // the next check shows.
    EXPECT_EQ(swOf(card.process(c.resend)), c.sw);
    EXPECT_EQ(card.process(Bytes{0x80, 0x50, 0x00, 0x00, 0x08}), (Bytes{0x67, 0x00}))
        << "the held answer is gone";
  }
}

TEST(HeldAnswer, ResetDropsIt) {
  auto card = Card::factory({});
  card.process(genRandom(8), AnswerProcedure::getResponse);
  // reset discards the held answer together with the rest of the session state.
  card.reset();
  EXPECT_EQ(card.process(getResponse(0x08)), (Bytes{0x69, 0x85}));
}

class HeldAnswerFile : public TempDirTest {};

TEST_F(HeldAnswerFile, SurvivesSaveAndLoadInEitherProcedure) {
  const auto file = dir_ / "held.token";
  {
    auto card = Card::factory({});
    EXPECT_EQ(card.process(genRandom(8), AnswerProcedure::getResponse), (Bytes{0x61, 0x08}));
    // The held answer is written to the file together with the card.
    ASSERT_TRUE(card.save(file));
  }
  {
    auto card = Card::load(file);
    ASSERT_TRUE(card);
    const auto answer = card->process(getResponse(0x08));
    ASSERT_EQ(swOf(answer), 0x9000);
    expectChallengeIsTheCards(*card, dataOf(answer));
    // A new held answer under the other procedure replaces the first one before the second save.
    EXPECT_EQ(swOf(card->process(genRandom(8), AnswerProcedure::wrongLength)), 0x6C08);
    ASSERT_TRUE(card->save(file));
  }
  auto card = Card::load(file);
  ASSERT_TRUE(card);
  // The short resend right after loading returns the answer saved under the wrong-length
  // procedure.
  const auto answer = card->process(Bytes{0x80, 0x50, 0x00, 0x00, 0x08});
  ASSERT_EQ(swOf(answer), 0x9000);
  expectChallengeIsTheCards(*card, dataOf(answer));
}

}  // namespace
}  // namespace tokensim::test
