// Running cipher, MAC and digest operations travel with the state file: a
// card saved after an update and loaded elsewhere finishes with the right
// result. Symmetric records that do not hang together are refused.
#include "card_state.h"
#include "cipher_host.h"
#include "session_keys.h"
#include "state_file.h"

namespace tokensim::test {
namespace {

const Bytes kKey = fromHex("FEDCBA98765432100123456789ABCDEF");
// A 16-byte IV, used both for CBC encryption and as the MAC's IV.
const Bytes kIv = patterned(16, 0x21);

class CryptoState : public TempDirTest {
 protected:
  // Saves the card and gives back the one loaded from the file.
  Card reload(const Card& card) {
    // A fixed file name in the test's temporary directory, so a second call overwrites the first.
    const auto file = dir_ / "mid.token";
    EXPECT_TRUE(card.save(file));
    std::string error;
    auto loaded = Card::load(file, &error);
    EXPECT_TRUE(loaded) << error;
    return std::move(*loaded);
  }
};

TEST_F(CryptoState, CipherContinuesAfterReload) {
  for (const bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
    const Bytes plain = patterned(70, 4);
    // With padding, 70 bytes encrypt to 80. The decrypt pass reads this ciphertext, so both
    // directions must give the same pair of texts.
    const Bytes cipher = *opensslSm4(true, true, true, kKey, kIv, plain);
    const Bytes& in = encrypt ? plain : cipher;
    Card card = Card::factory({});
    const Bytes ref = plainKeyRef(dataOf(card.process(importSymmKey(kKey))));
    ASSERT_EQ(swOf(card.process(blockInit(encrypt ? ins::encryptInit : ins::decryptInit, ref, kSm4Cbc, kIv, 1))),
              0x9000);
    // Splitting at byte 37 leaves a partial block held on the card, and that block must survive
    // the trip through the file.
    const Bytes first = dataOf(card.process(
        keyStep(encrypt ? ins::encryptUpdate : ins::decryptUpdate, ref, Bytes(in.begin(), in.begin() + 37))));
    // The rest of the operation runs only on the loaded card, so any state the file failed to
    // carry would change the result.
    Card next = reload(card);
    const Bytes second = dataOf(next.process(
        keyStep(encrypt ? ins::encryptUpdate : ins::decryptUpdate, ref, Bytes(in.begin() + 37, in.end()))));
    const auto last = next.process(keyStep(encrypt ? ins::encryptFinal : ins::decryptFinal, ref, {}));
    ASSERT_EQ(swOf(last), 0x9000);
    EXPECT_EQ(cat({first, second, dataOf(last)}), encrypt ? cipher : plain);
  }
}

// One file has to carry a MAC and a digest, both half done, together.
TEST_F(CryptoState, MacAndDigestContinueAfterReload) {
  const Bytes data = patterned(150, 8);
  Card card = Card::factory({});
  const Bytes ref = plainKeyRef(dataOf(card.process(importSymmKey(kKey))));
  // The expected MAC is the last 16 bytes of OpenSSL's padded CBC encryption of all 150 bytes,
  // using the same key and IV.
  ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Mac, kIv, 1))), 0x9000);
  // A MAC update carries the KeyRef followed by the data.
  ASSERT_EQ(swOf(card.process(ext3(0x80, ins::macUpdate, 0, 0, cat({ref, Bytes(data.begin(), data.begin() + 50)})))),
            0x9000);
  // Commands B4, B8 and BA begin, feed and finish a digest. The final answer is compared with
  // OpenSSL's SM3 over all 150 bytes.
  ASSERT_EQ(swOf(card.process(ext3(0x80, 0xB4, 0, 1, {}))), 0x9000);
  ASSERT_EQ(swOf(card.process(ext3(0x80, 0xB8, 0, 0, Bytes(data.begin(), data.begin() + 70)))), 0x9000);

  Card next = reload(card);
  ASSERT_EQ(swOf(next.process(ext3(0x80, ins::macUpdate, 0, 0, cat({ref, Bytes(data.begin() + 50, data.end())})))),
            0x9000);
  const Bytes cipher = *opensslSm4(true, true, true, kKey, kIv, data);
  EXPECT_EQ(dataOf(next.process(keyStep(ins::macFinal, ref, {}))), Bytes(cipher.end() - 16, cipher.end()));
  ASSERT_EQ(swOf(next.process(ext3(0x80, 0xB8, 0, 0, Bytes(data.begin() + 70, data.end())))), 0x9000);
  EXPECT_EQ(dataOf(next.process(ext4(0x80, 0xBA, 0, 0, {}, 32))), opensslDigest(EVP_sm3(), data));
  // The saved card still describes the 70 bytes it took in, so saving did not change it.
  EXPECT_NE(card.describe().find("digest: SM3, 70 bytes in"), std::string::npos);
}

// A card with a running operation, a digest and seal data, then one change
// each that a file must not carry.
TEST(CryptoStateFile, RecordsThatDoNotHangTogetherAreRefused) {
  CardState good;
  good.persistent.serial = "S";
  // KeyIDs may go up to lastKeyId. A key with ID 4 is refused below as not yet handed out.
  good.persistent.lastKeyId = 3;
  // The seal area must be exactly this size. A length of 100 is refused.
  good.persistent.sealData.assign(8192, 0x5A);
  SessionKey key;
  key.keyId = 2;
  key.key = patterned(16);
  // A padded decryption may hold a whole 16-byte block, as PaddedDecryptionHoldsTheLastBlock
  // shows. The same record with the encrypt direction is refused.
  key.cipher = BlockOperation{BlockDirection::decrypt, 0x402, true, true, true, {}, patterned(16)};
  key.mac = BlockOperation{BlockDirection::mac, 0x410, true, false, true, {}, patterned(3)};
  good.session.sessionKeys.push_back(key);
  DigestState digest;
  digest.algorithm = 1;
  digest.length = 70;
  // The partial data is the part of the input past the last whole 64-byte SM3 block: 70 − 64 = 6.
  // A length of 71 with this 6-byte partial therefore does not fit.
  digest.partial = patterned(6);
  good.session.digest = digest;

  std::string error;
  // The unchanged state must round-trip, keeping the held block, the digest length and the seal
  // data.
  const auto back = decodeState(encodeState(good), &error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->session.sessionKeys.size(), 1u);
  EXPECT_EQ(back->session.sessionKeys[0].cipher->held, patterned(16));
  EXPECT_EQ(back->session.digest->length, 70u);
  EXPECT_EQ(back->persistent.sealData, good.persistent.sealData);

  const struct {
    const char* what;
    void (*spoil)(CardState&);
  } cases[] = {
      {"KeyID 0", [](CardState& c) { c.session.sessionKeys[0].keyId = 0; }},
      {"KeyID not handed out yet", [](CardState& c) { c.session.sessionKeys[0].keyId = 4; }},
      {"KeyID twice", [](CardState& c) { c.session.sessionKeys.push_back(c.session.sessionKeys[0]); }},
      {"too many keys",
       [](CardState& c) {
         // lastKeyId is raised so that IDs 10 and up count as handed out. kSessionKeysMax keys are
         // added to the one already there, one more than the limit.
         c.persistent.lastKeyId = 100;
         for (std::uint16_t id = 10; id < 10 + kSessionKeysMax; ++id) {
           c.session.sessionKeys.push_back(SessionKey{0, 0, id, 0, Bytes(16, 1), {}, {}});
         }
       }},
      {"key of 12 bytes", [](CardState& c) { c.session.sessionKeys[0].key = patterned(12); }},
      {"cipher with an 8-byte key",
       [](CardState& c) { c.session.sessionKeys[0].key = patterned(8); }},
      {"encryption holding a whole block",
       [](CardState& c) { c.session.sessionKeys[0].cipher->direction = BlockDirection::encrypt; }},
      {"MAC in the cipher slot",
       [](CardState& c) { c.session.sessionKeys[0].cipher->direction = BlockDirection::mac; }},
      {"digest partial block of the wrong length", [](CardState& c) { c.session.digest->length = 71; }},
      {"digest of an unknown algorithm", [](CardState& c) { c.session.digest->algorithm = 4; }},
      {"seal area of another size", [](CardState& c) { c.persistent.sealData.resize(100); }},
  };
  // Each case spoils its own copy of the good state, so exactly one thing is wrong at a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardState bad = good;
    c.spoil(bad);
    EXPECT_FALSE(decodeState(encodeState(bad), &error));
  }
}

}  // namespace
}  // namespace tokensim::test
