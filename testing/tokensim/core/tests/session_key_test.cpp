// The session-key table: key lengths, the bound, KeyIDs that are never
// handed out twice (not after a reset, not after a reload), and the calls
// through which the key-pair commands add keys.
#include "card_state.h"
#include "cipher_host.h"
#include "session_keys.h"
#include "state_file.h"

namespace tokensim::test {
namespace {

std::uint16_t keyIdOf(const Bytes& answer) {
  EXPECT_EQ(swOf(answer), 0x9000);
  const Bytes d = dataOf(answer);
  return d.size() == 2 ? static_cast<std::uint16_t>((d[0] << 8) | d[1]) : 0;
}

TEST(SessionKeys, PlainKeyLengths) {
  Card card = Card::factory({});
  for (const std::size_t n : {8u, 16u, 24u}) EXPECT_EQ(swOf(card.process(importSymmKey(patterned(n)))), 0x9000);
  for (const std::size_t n : {0u, 7u, 15u, 17u, 32u}) {
    EXPECT_EQ(swOf(card.process(importSymmKey(patterned(n)))), 0x6700) << n;
  }
  Bytes badP2 = importSymmKey(patterned(16));
  badP2[3] = 1;
  EXPECT_EQ(swOf(card.process(badP2)), 0x6A86);
}

// A full table replaces its least recently made key: the card never runs
// out of session keys, and the replaced key's KeyRef names nothing (not the
// new key), also in the middle of an operation on it.
TEST(SessionKeys, FullTableReplacesTheOldestKeyAndIdsAreNeverReused) {
  Card card = Card::factory({});
  for (std::uint16_t i = 1; i <= kSessionKeysMax; ++i) {
    EXPECT_EQ(keyIdOf(card.process(importSymmKey(patterned(16, static_cast<std::uint8_t>(i))))), i);
  }
  const Bytes firstRef = plainKeyRef({0x00, 0x01});
  const Bytes secondRef = plainKeyRef({0x00, 0x02});
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, secondRef, kSm4Ecb, {}, 0))), 0x9000);
  for (std::uint16_t i = 1; i <= 2 * kSessionKeysMax; ++i) {
    const std::uint16_t id = static_cast<std::uint16_t>(kSessionKeysMax + i);
    EXPECT_EQ(keyIdOf(card.process(importSymmKey(patterned(16, static_cast<std::uint8_t>(id))))), id);
    if (i == 1) {
      // Key 1 went; key 2 and its running encryption are still there.
      EXPECT_EQ(swOf(card.process(blockInit(ins::encryptInit, firstRef, kSm4Ecb, {}, 0))), 0x6A88);
      const Bytes block = patterned(16, 9);
      EXPECT_EQ(dataOf(card.process(keyStep(ins::encrypt, secondRef, block, 16))),
                opensslSm4(true, false, false, patterned(16, 2), {}, block));
    }
  }
  EXPECT_EQ(swOf(card.process(keyStep(ins::encrypt, secondRef, patterned(16), 16))), 0x6A88);
  // The newest 16 keys work, each with its own key bytes.
  const Bytes block = patterned(16, 0x40);
  for (std::uint16_t id = 2 * kSessionKeysMax + 1; id <= 3 * kSessionKeysMax; ++id) {
    const Bytes ref = plainKeyRef({0x00, static_cast<std::uint8_t>(id)});
    ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 0))), 0x9000) << id;
    EXPECT_EQ(dataOf(card.process(keyStep(ins::encrypt, ref, block, 16))),
              opensslSm4(true, false, false, patterned(16, static_cast<std::uint8_t>(id)), {}, block))
        << id;
  }
  EXPECT_EQ(swOf(card.process(blockInit(ins::encryptInit, plainKeyRef({0x00, 0x20}), kSm4Ecb, {}, 0))),
            0x6A88);

  // A reset drops the keys but not the counter: the old KeyRef names nothing.
  card.reset();
  const Bytes lastRef = plainKeyRef({0x00, static_cast<std::uint8_t>(3 * kSessionKeysMax)});
  EXPECT_EQ(swOf(card.process(blockInit(ins::encryptInit, lastRef, kSm4Ecb, {}, 0))), 0x6A88);
  EXPECT_EQ(keyIdOf(card.process(importSymmKey(patterned(16)))), 3 * kSessionKeysMax + 1);
}

// A card with a fixed key table: full, it takes no more keys (6A84) and
// keeps every key it has, an operation running on one included, until a
// reset empties it; the flag travels with the card's file.
TEST(SessionKeys, FixedTableRefusesKeysUntilAReset) {
  FactorySettings settings;
  settings.fixedKeyTable = true;
  Card card = Card::factory(settings);
  for (std::uint16_t i = 1; i <= kSessionKeysMax; ++i) {
    EXPECT_EQ(keyIdOf(card.process(importSymmKey(patterned(16, static_cast<std::uint8_t>(i))))), i);
  }
  const Bytes secondRef = plainKeyRef({0x00, 0x02});
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, secondRef, kSm4Ecb, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card.process(importSymmKey(patterned(16)))), 0x6A84);
  const Bytes block = patterned(16, 9);
  EXPECT_EQ(dataOf(card.process(keyStep(ins::encrypt, secondRef, block, 16))),
            opensslSm4(true, false, false, patterned(16, 2), {}, block));
  const Bytes firstRef = plainKeyRef({0x00, 0x01});
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, firstRef, kSm4Ecb, {}, 0))), 0x9000);
  EXPECT_NE(card.describe().find("session-key table: fixed"), std::string::npos);

  auto loaded = Card::decode(card.encode());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(swOf(loaded->process(importSymmKey(patterned(16)))), 0x6A84);
  loaded->reset();
  EXPECT_EQ(keyIdOf(loaded->process(importSymmKey(patterned(16)))), kSessionKeysMax + 1);
}

// The keys the key-pair commands make share the bound of a fixed table.
TEST(SessionKeys, KeysMadeForContainersShareTheFixedBound) {
  CardState card;
  card.persistent.fixedKeyTable = true;
  for (std::size_t i = 0; i < kSessionKeysMax; ++i) {
    ASSERT_TRUE(addSessionKey(card, 1, 2, 0x402, patterned(16)).ok()) << i;
  }
  std::vector<std::uint8_t> made;
  EXPECT_EQ(makeSessionKey(card, 1, 3, 0x401, made).sw, 0x6A84);
  EXPECT_TRUE(made.empty());
  // Deleting the container frees its keys' room.
  dropSessionKeys(card, 1, 2);
  EXPECT_TRUE(makeSessionKey(card, 1, 3, 0x401, made).ok());
}

class SessionKeyFile : public TempDirTest {};

TEST_F(SessionKeyFile, CounterSurvivesSaveAndLoad) {
  const auto file = dir_ / "t.token";
  {
    Card card = Card::factory({});
    card.process(importSymmKey(patterned(16)));
    card.process(importSymmKey(patterned(16)));
    ASSERT_TRUE(card.save(file));
  }
  auto loaded = Card::load(file);
  ASSERT_TRUE(loaded);
  // Both keys are still there (session state travels with the file) ...
  EXPECT_EQ(swOf(loaded->process(blockInit(ins::encryptInit, plainKeyRef({0, 2}), kSm4Ecb, {}, 0))), 0x9000);
  // ... and the next key gets the next KeyID, also after a reset.
  loaded->reset();
  EXPECT_EQ(keyIdOf(loaded->process(importSymmKey(patterned(16)))), 3);
}

// The calls that the key-pair commands use.
TEST(SessionKeys, AddAndMakeForContainers) {
  CardState card;
  const auto sm4 = addSessionKey(card, 1, 2, 0x402, patterned(16));
  ASSERT_TRUE(sm4.ok());
  EXPECT_EQ(sm4.keyId, 1);
  ASSERT_NE(findSessionKey(card, {1, 2, sm4.keyId}), nullptr);
  EXPECT_EQ(findSessionKey(card, {1, 3, sm4.keyId}), nullptr);
  EXPECT_EQ(findSessionKey(card, {0, 0, sm4.keyId}), nullptr);

  EXPECT_EQ(addSessionKey(card, 1, 2, 0x402, patterned(8)).sw, 0x6700);
  EXPECT_EQ(addSessionKey(card, 1, 2, 0x101, patterned(16)).sw, 0x6A86);  // SM1 without the stand-in
  EXPECT_EQ(addSessionKey(card, 1, 2, 0x1001, patterned(8)).sw, 0x6A86);

  std::vector<std::uint8_t> made;
  const auto fresh = makeSessionKey(card, 1, 3, 0x401, made);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.keyId, 2);
  ASSERT_EQ(made.size(), 16u);
  EXPECT_EQ(findSessionKey(card, {1, 3, 2})->key, made);

  card.persistent.sm1StandIn = true;
  EXPECT_TRUE(addSessionKey(card, 1, 2, 0x110, patterned(16)).ok());

  dropSessionKeys(card, 1, 2);
  EXPECT_EQ(findSessionKey(card, {1, 2, sm4.keyId}), nullptr);
  EXPECT_NE(findSessionKey(card, {1, 3, 2}), nullptr);
  dropSessionKeys(card, 1);
  EXPECT_TRUE(card.session.sessionKeys.empty());

  // When the 16-bit counter is used up, no more keys: 6A84, never a reused KeyID.
  card.persistent.lastKeyId = 0xFFFF;
  EXPECT_EQ(addSessionKey(card, 0, 0, 0, patterned(16)).sw, 0x6A84);
}

// A key made for one algorithm serves that algorithm's modes only; a key
// set in plain takes the algorithm of each init.
TEST_F(SessionKeyFile, KeyOfOneAlgorithmRefusesAnother) {
  CardState state;
  state.persistent.serial = "S";
  state.persistent.sm1StandIn = true;
  const auto made = addSessionKey(state, 0, 0, 0x402, patterned(16));
  const auto plain = addSessionKey(state, 0, 0, 0, patterned(16));
  ASSERT_TRUE(made.ok() && plain.ok());
  const auto file = dir_ / "k.token";
  ASSERT_TRUE(writeFileAtomically(file, encodeState(state)));
  auto card = Card::load(file);
  ASSERT_TRUE(card);
  const Bytes madeRef = plainKeyRef({0, static_cast<std::uint8_t>(made.keyId)});
  const Bytes plainRef = plainKeyRef({0, static_cast<std::uint8_t>(plain.keyId)});
  EXPECT_EQ(swOf(card->process(blockInit(ins::encryptInit, madeRef, kSm4Ecb, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card->process(blockInit(ins::macInit, madeRef, kSm4Mac, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card->process(blockInit(ins::encryptInit, madeRef, kSm1Ecb, {}, 0))), 0x6A86);
  EXPECT_EQ(swOf(card->process(blockInit(ins::encryptInit, plainRef, kSm4Cbc, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card->process(blockInit(ins::encryptInit, plainRef, kSm1Cbc, {}, 0))), 0x9000);
}

}  // namespace
}  // namespace tokensim::test
