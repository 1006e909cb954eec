// Digests: the card's SM3, SHA-1 and SHA-256 equal OpenSSL's for every
// length around the block edges and in pieces; SM3 with the Z value of a
// public key and identity; the order of the digest commands.
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include "cipher_host.h"
#include "hash_chain.h"

namespace tokensim::test {
namespace {

// Each entry pairs a trace name, the algorithm code the card takes in P2 of digest init, and the
// OpenSSL digest used as the reference.
struct Algorithm {
  const char* name;
  std::uint8_t code;
  const EVP_MD* (*md)();
};
// The codes are 1 to 3; InitRefusals shows that 0 and 4 are refused.
const Algorithm kAlgorithms[] = {
    {"SM3", 1, &EVP_sm3}, {"SHA-1", 2, &EVP_sha1}, {"SHA-256", 3, &EVP_sha256}};

// INS B4 starts a digest with the algorithm code in P2. Its optional data carries a public key and
// identity, and only SM3 accepts that data.
Bytes digestInit(std::uint8_t code, const Bytes& data = {}) { return ext3(0x80, 0xB4, 0, code, data); }
// INS B6 digests the data in one command and answers the digest up to Le.
Bytes digestOnce(const Bytes& data, std::uint16_t le = 0) { return ext4(0x80, 0xB6, 0, 0, data, le); }
// INS B8 feeds data and sends no Le.
Bytes digestUpdate(const Bytes& data) { return ext3(0x80, 0xB8, 0, 0, data); }
// INS BA finishes with no data. An Le of 0 takes any length; a wrong nonzero Le is refused.
Bytes digestFinal(std::uint16_t le = 0) { return ext4(0x80, 0xBA, 0, 0, {}, le); }

TEST(DigestChain, EqualsOpenSslAtEveryBlockEdge) {
  for (const auto& alg : kAlgorithms) {
    // All three hashes use 64-byte blocks with a 0x80 byte and an 8-byte length as padding. 55
    // bytes fill one block exactly, while 56 spill into a second; 119 and 120 repeat that edge at
    // 128, and 0 is padding alone.
    for (const std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
      // A piece of 5000 is longer than any message, so it feeds everything at once.
      for (const std::size_t piece : {1u, 7u, 64u, 100u, 5000u}) {
        SCOPED_TRACE(testing::Message() << alg.name << " length " << length << " piece " << piece);
        const Bytes data = patterned(length, 3);
        DigestState state = startDigest(alg.code);
        for (std::size_t at = 0; at < length; at += piece) {
          // The last piece is cut to what is left. For example, length 65 with piece 64 feeds 64
          // bytes, then 1.
          feedDigest(state, std::span(data).subspan(at, std::min(piece, length - at)));
        }
        EXPECT_EQ(finishDigest(state), opensslDigest(alg.md(), data));
      }
    }
  }
}

TEST(Digest, CardDigestsEqualOpenSsl) {
  const Bytes data = patterned(300, 9);
  for (const auto& alg : kAlgorithms) {
    SCOPED_TRACE(alg.name);
    const Bytes expected = opensslDigest(alg.md(), data);
    Card card = Card::factory({});
    ASSERT_EQ(swOf(card.process(digestInit(alg.code))), 0x9000);
    // Le is the digest size: 32 for SM3 and SHA-256, 20 for SHA-1.
    const auto once = card.process(digestOnce(data, static_cast<std::uint16_t>(expected.size())));
    EXPECT_EQ(dataOf(once), expected);
    EXPECT_EQ(swOf(once), 0x9000);

    // The digest is initialised again because the one-shot command ended the previous one.
    ASSERT_EQ(swOf(card.process(digestInit(alg.code))), 0x9000);
    // The 300 bytes go in as updates of 77, 77, 77 and 69.
    for (std::size_t at = 0; at < data.size(); at += 77) {
      ASSERT_EQ(swOf(card.process(digestUpdate(Bytes(data.begin() + at, data.begin() + std::min(at + 77, data.size()))))),
                0x9000);
    }
    EXPECT_EQ(dataOf(card.process(digestFinal())), expected);
  }
}

// The key's x and y as 32-byte coordinates, plus the OpenSSL key itself, freed through
// EVP_PKEY_free.
struct Sm2Key {
  Bytes x, y;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

Sm2Key newSm2Key() {
  Sm2Key k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EXPECT_TRUE(k.pkey);
  // OpenSSL gives the uncompressed point as 65 bytes: 0x04, then 32 bytes of x, then 32 bytes of
  // y. The assigns below skip the 0x04.
  Bytes point(65);
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &n),
            1);
  EXPECT_EQ(n, 65u);
  k.x.assign(point.begin() + 1, point.begin() + 33);
  k.y.assign(point.begin() + 33, point.end());
  return k;
}

// The layout is le32 BitLen, x, y, le32 ID length, then the ID. A 16-byte ID makes 4 + 32 + 32 + 4
// + 16 = 88 bytes.
Bytes epubWithId(const Bytes& x, const Bytes& y, const Bytes& id, std::uint32_t bits = 256) {
  return cat({le32(bits), x, y, le32(static_cast<std::uint32_t>(id.size())), id});
}

// The digest starts with Z: the card's e equals SM3(Z || M) with Z from the
// published curve constants, and OpenSSL verifies its own SM2 signature of
// M (with that identity) against that e.
TEST(Digest, Sm3WithZValue) {
  const auto key = newSm2Key();
  const Bytes id = textBytes("1234567812345678");
  const Bytes message = patterned(200, 5);
  Card card = Card::factory({});
  ASSERT_EQ(swOf(card.process(digestInit(1, epubWithId(key.x, key.y, id)))), 0x9000);
  // The message is split 50 + 150, so Z and the message meet across the update path.
  ASSERT_EQ(swOf(card.process(digestUpdate(Bytes(message.begin(), message.begin() + 50)))), 0x9000);
  ASSERT_EQ(swOf(card.process(digestUpdate(Bytes(message.begin() + 50, message.end())))), 0x9000);
  const Bytes e = dataOf(card.process(digestFinal(32)));
  EXPECT_EQ(e, opensslDigest(EVP_sm3(), cat({referenceZ(key.x, key.y, id), message})));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes signature(128);
  std::size_t signatureLength = signature.size();
  EVP_PKEY_CTX* signing = nullptr;
  ASSERT_EQ(EVP_DigestSignInit(md.get(), &signing, EVP_sm3(), nullptr, key.pkey.get()), 1);
  // Setting the identity makes OpenSSL build the same Z into the digest it signs.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(signing, id.data(), id.size()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), signature.data(), &signatureLength, message.data(), message.size()), 1);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(
      EVP_PKEY_CTX_new(key.pkey.get(), nullptr), &EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  // EVP_PKEY_verify checks the signature against e as given. It succeeds only if e is the digest
  // OpenSSL itself signed.
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature.data(), signatureLength, e.data(), e.size()), 1);

  // Another identity gives another digest; an empty one is taken as given.
  ASSERT_EQ(swOf(card.process(digestInit(1, epubWithId(key.x, key.y, {})))), 0x9000);
  EXPECT_EQ(dataOf(card.process(digestOnce(message))),
            opensslDigest(EVP_sm3(), cat({referenceZ(key.x, key.y, {}), message})));
}

TEST(Digest, InitRefusals) {
  const auto key = newSm2Key();
  const Bytes id = textBytes("1234567812345678");
  Bytes offCurve = key.y;
  // Flipping y's lowest bit moves the point off the curve.
  offCurve[31] ^= 1;
  Bytes idCut = epubWithId(key.x, key.y, id);
  // Dropping the last ID byte leaves 15 bytes where the ID length says 16.
  idCut.pop_back();
  Bytes badP1 = digestInit(1);
  // Byte 2 of the command is P1.
  badP1[2] = 1;
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"code 0", digestInit(0), 0x6A86},
      {"code 4", digestInit(4), 0x6A86},
      {"P1 not 00", badP1, 0x6A86},
      {"SHA-1 with a key", digestInit(2, epubWithId(key.x, key.y, id)), 0x6700},
      {"ID length beyond the data", digestInit(1, idCut), 0x6700},
      {"key cut short", digestInit(1, Bytes(40, 1)), 0x6700},
      {"BitLen 255", digestInit(1, epubWithId(key.x, key.y, id, 255)), 0x6A86},
      {"point off the curve", digestInit(1, epubWithId(key.x, offCurve, id)), 0x6A80},
      {"good", digestInit(1, epubWithId(key.x, key.y, id)), 0x9000},
  };
  // Each row uses a fresh card, so a refusal cannot inherit a digest from the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Card card = Card::factory({});
    EXPECT_EQ(swOf(card.process(c.apdu)), c.sw);
  }
}

TEST(Digest, StepsNeedADigest) {
  Card card = Card::factory({});
  // With no init, update, final and one-shot are all refused with 69 85.
  EXPECT_EQ(swOf(card.process(digestUpdate(patterned(3)))), 0x6985);
  EXPECT_EQ(swOf(card.process(digestFinal())), 0x6985);
  EXPECT_EQ(swOf(card.process(digestOnce(patterned(3)))), 0x6985);

  ASSERT_EQ(swOf(card.process(digestInit(3))), 0x9000);
  EXPECT_EQ(swOf(card.process(ext4(0x80, 0xBA, 0, 0, patterned(1), 0))), 0x6700);  // final takes no data
  EXPECT_EQ(swOf(card.process(digestFinal(20))), 0x6700);  // SHA-256 answers 32
  // The final refused for its Le has still run: the length check follows the command.
  EXPECT_EQ(swOf(card.process(digestFinal())), 0x6985);

  // A one-shot digest ends the digest; an init replaces a running one.
  ASSERT_EQ(swOf(card.process(digestInit(2))), 0x9000);
  ASSERT_EQ(swOf(card.process(digestUpdate(patterned(10)))), 0x9000);
  ASSERT_EQ(swOf(card.process(digestInit(1))), 0x9000);
  EXPECT_EQ(dataOf(card.process(digestOnce(patterned(4)))), opensslDigest(EVP_sm3(), patterned(4)));
  // The one-shot ended the SM3 digest, so a following update has nothing to feed.
  EXPECT_EQ(swOf(card.process(digestUpdate(patterned(3)))), 0x6985);

  // A reset ends it too.
  ASSERT_EQ(swOf(card.process(digestInit(1))), 0x9000);
  // The reset drops the running digest, so the final after it is refused.
  card.reset();
  EXPECT_EQ(swOf(card.process(digestFinal())), 0x6985);
}

}  // namespace
}  // namespace tokensim::test
