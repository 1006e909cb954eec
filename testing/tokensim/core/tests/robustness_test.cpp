// Random input never breaks the card: every APDU gets a status word, and
// every state body behind a valid checksum is either loaded or refused.
#include <fstream>
#include <random>

#include <openssl/sha.h>

#include "command_table.h"
#include "host_side.h"

namespace tokensim::test {
namespace {

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

TEST(Robustness, RandomApdusAlwaysGetAStatusWord) {
  std::mt19937 rng(20240501);
  auto card = Card::factory({});
  const AnswerProcedure procedures[] = {AnswerProcedure::direct, AnswerProcedure::getResponse,
                                        AnswerProcedure::wrongLength};
  const std::uint8_t classes[] = {0x00, 0x80, 0x84};
  std::uniform_int_distribution<std::size_t> length(0, 300);
  for (int i = 0; i < 20000; ++i) {
    Bytes apdu = randomBytes(rng, length(rng));
    // Mostly known classes and the extended marker, so framing is reached.
    if (apdu.size() > 0 && i % 4 != 0) apdu[0] = classes[apdu[0] % 3];
    if (apdu.size() > 4 && i % 2 == 0) apdu[4] = 0;
    const auto answer = card.process(apdu, procedures[i % 3]);
    ASSERT_GE(answer.size(), 2u);
  }
}

// Well-framed commands with random P1 P2 and data, on a card with an
// application, a file, a container, verified PINs and device
// authentication, so that every handler parses hostile fields.
TEST(Robustness, RandomFieldsReachEveryHandlerSafely) {
  std::mt19937 rng(99);
  auto card = Card::factory({});
  ASSERT_TRUE(authenticateDevice(card));
  ASSERT_EQ(swOf(card.process(createApplication(appRecord(kApp, kAdminPin, 15, kUserPin, 15, 0xFF)))), 0x9000);
  const auto opened = dataOf(card.process(openApplication(kApp)));
  const AppId app{opened[8], opened[9]};
  std::uniform_int_distribution<std::size_t> length(0, 120);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int i = 0; i < 4000; ++i) {
    if (i % 200 == 0) {
      card.reset();
      ASSERT_TRUE(authenticateDevice(card));
      card.process(verifyPin(app, kUser, kUserPin, dataOf(card.process(genRandom(8)))));
      card.process(verifyPin(app, kAdmin, kAdminPin, dataOf(card.process(genRandom(8)))));
      card.process(createFile(app, "f", 100, 0xFF, 0xFF));
      card.process(createContainer(app, "c"));
    }
    for (const auto& row : commandTable()) {
      if (row.handler == nullptr || row.shape == Shape::shortCase2) continue;
      Bytes body = randomBytes(rng, length(rng));
      // Often start the data with the live AppID and small numbers, so
      // that the checks behind the AppID are reached.
      if (pick(rng) != 0 && body.size() >= 2) {
        body[0] = app[0];
        body[1] = app[1];
        for (std::size_t k = 2; k < body.size() && k < 12; ++k) {
          if (pick(rng) != 0) body[k] = static_cast<std::uint8_t>(body[k] % 8);
        }
      }
      const Bytes p = randomBytes(rng, 2);
      const std::uint8_t p1 = pick(rng) == 0 ? p[0] : (pick(rng) == 0 ? app[0] : 0);
      const std::uint8_t p2 = pick(rng) == 0 ? p[1] : (pick(rng) == 0 ? app[1] : p[1] % 2);
      Bytes apdu;
      switch (row.shape) {
        case Shape::case2:
          apdu = ext2(row.cla, row.ins, p1, p2, static_cast<std::uint16_t>(body.size()));
          break;
        case Shape::case3:
          apdu = ext3(row.cla, row.ins, p1, p2, body);
          break;
        default:
          apdu = ext4(row.cla, row.ins, p1, p2, body, 0);
          break;
      }
      const auto answer = card.process(apdu);
      ASSERT_GE(answer.size(), 2u) << row.name;
    }
  }
  // Whatever happened, the card still works.
  EXPECT_EQ(swOf(card.process(getDevInfo())), 0x9000);
}

class RobustLoad : public TempDirTest {};

TEST_F(RobustLoad, RandomRecordsBehindAValidChecksumNeverCrashLoad) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> length(0, 120);
  std::uniform_int_distribution<int> smallTag(0, 8);
  const auto file = dir_ / "fuzz.token";
  for (int i = 0; i < 2000; ++i) {
    // A run of records with plausible tags and random (often wrong) lengths.
    Bytes body;
    const int records = smallTag(rng);
    for (int r = 0; r < records; ++r) {
      const int t = smallTag(rng);
      const std::uint16_t tag = static_cast<std::uint16_t>(r % 2 ? t : 0x8000 | t);
      const Bytes value = randomBytes(rng, length(rng) % (i % 3 == 0 ? 40 : 5));
      const std::uint32_t declared =
          static_cast<std::uint32_t>(value.size()) + (r == records - 1 && i % 5 == 0 ? 3 : 0);
      body.insert(body.end(), {static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag),
                               static_cast<std::uint8_t>(declared >> 24),
                               static_cast<std::uint8_t>(declared >> 16),
                               static_cast<std::uint8_t>(declared >> 8),
                               static_cast<std::uint8_t>(declared)});
      body.insert(body.end(), value.begin(), value.end());
    }
    Bytes whole{'T', 'S', 'I', 'M', 'C', 'A', 'R', 'D', 0, 1,
                static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    whole.insert(whole.end(), body.begin(), body.end());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(whole.data(), whole.size(), digest.data());
    whole.insert(whole.end(), digest.begin(), digest.end());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));
    }
    std::string error;
    auto card = Card::load(file, &error);
    if (card) {
      // Whatever loaded is a working card.
      EXPECT_EQ(swOf(card->process(getDevInfo())), 0x9000);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace tokensim::test
