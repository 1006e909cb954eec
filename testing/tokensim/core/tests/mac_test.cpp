// MACs: CBC-MAC with SM4 under a session key equals the last block of
// OpenSSL's SM4-CBC (with PKCS#7 padding when asked), in one command and in
// pieces; what a MAC refuses; a MAC beside an encryption on one key.
#include "cipher_host.h"

namespace tokensim::test {
namespace {

const Bytes kKey = fromHex("00112233445566778899AABBCCDDEEFF");

Bytes lastBlock(const Bytes& cipher) { return Bytes(cipher.end() - 16, cipher.end()); }

Bytes setKey(Card& card) { return plainKeyRef(dataOf(card.process(importSymmKey(kKey)))); }

TEST(Mac, EqualsLastBlockOfOpenSslCbc) {
  const struct {
    std::uint32_t padding;
    std::size_t length;
    bool withIv;
    std::vector<std::size_t> pieces;  // empty: one MAC command
  } cases[] = {
      {0, 16, false, {}}, {0, 64, true, {}}, {0, 64, true, {5, 11, 20}}, {1, 0, false, {}},
      {1, 1, true, {}},   {1, 16, true, {}}, {1, 45, false, {7}},        {1, 100, true, {16, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "padding " << c.padding << " length " << c.length << " iv "
                                    << c.withIv << " pieces " << c.pieces.size());
    Card card = Card::factory({});
    const Bytes ref = setKey(card);
    const Bytes iv = c.withIv ? patterned(16, 0x50) : Bytes{};
    const Bytes data = patterned(c.length, 2);
    const auto cipher = opensslSm4(true, true, c.padding == 1, kKey, c.withIv ? iv : Bytes(16, 0), data);
    ASSERT_TRUE(cipher);

    ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Mac, iv, c.padding))), 0x9000);
    Bytes mac;
    if (c.pieces.empty()) {
      const auto a = card.process(keyStep(ins::mac, ref, data, 16));
      ASSERT_EQ(swOf(a), 0x9000);
      mac = dataOf(a);
    } else {
      std::size_t at = 0;
      for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(c.pieces[i % c.pieces.size()], data.size() - at);
        const auto a = card.process(ext3(0x80, ins::macUpdate, 0, 0,
                                         cat({ref, Bytes(data.begin() + at, data.begin() + at + n)})));
        ASSERT_EQ(a, Bytes({0x90, 0x00}));
        at += n;
      }
      const auto a = card.process(keyStep(ins::macFinal, ref, {}, 16));
      ASSERT_EQ(swOf(a), 0x9000);
      mac = dataOf(a);
    }
    EXPECT_EQ(mac, lastBlock(*cipher));
  }
}

TEST(Mac, Refusals) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  // Nothing started.
  EXPECT_EQ(swOf(card.process(keyStep(ins::macFinal, ref, {}))), 0x6985);
  // Without padding the data must end on a block, and there must be some.
  ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Mac, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card.process(keyStep(ins::mac, ref, patterned(20)))), 0x6700);
  ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Mac, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card.process(keyStep(ins::macFinal, ref, {}))), 0x6700);
  // The refusal ended the MAC.
  EXPECT_EQ(swOf(card.process(keyStep(ins::macFinal, ref, {}))), 0x6985);
  // IV of the wrong size; SM1 without the stand-in.
  EXPECT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Mac, Bytes(8, 0), 0))), 0x6A86);
  EXPECT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm1Mac, {}, 0))), 0x6A86);
}

// The MAC has its own slot on the key: an encryption running on the same
// key goes on undisturbed.
TEST(Mac, MacAndEncryptionOnOneKey) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  const Bytes data = patterned(32);
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Cbc, Bytes(16, 0), 0))), 0x9000);
  const Bytes firstHalf = dataOf(card.process(keyStep(ins::encryptUpdate, ref, Bytes(data.begin(), data.begin() + 16))));
  ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm4Cbc, {}, 0))), 0x9000);
  const Bytes mac = dataOf(card.process(keyStep(ins::mac, ref, data)));
  const Bytes secondHalf = dataOf(card.process(keyStep(ins::encryptUpdate, ref, Bytes(data.begin() + 16, data.end()))));
  const auto cipher = *opensslSm4(true, true, false, kKey, Bytes(16, 0), data);
  EXPECT_EQ(cat({firstHalf, secondHalf}), cipher);
  EXPECT_EQ(mac, lastBlock(cipher));
}

TEST(Mac, Sm1StandIn) {
  FactorySettings settings;
  settings.sm1StandIn = true;
  Card card = Card::factory(settings);
  const Bytes ref = setKey(card);
  ASSERT_EQ(swOf(card.process(blockInit(ins::macInit, ref, kSm1Mac, {}, 1))), 0x9000);
  EXPECT_EQ(dataOf(card.process(keyStep(ins::mac, ref, patterned(5)))),
            lastBlock(*opensslSm4(true, true, true, kKey, Bytes(16, 0), patterned(5))));
}

}  // namespace
}  // namespace tokensim::test
