// The SM2 key exchange on the card: two containers agree with each other,
// the host (computing with OpenSSL alone) agrees with the card as either
// side, and the order of the three commands is enforced.
#include "key_host.h"

namespace tokensim::test {
namespace {

// The default identities that both sides hash into their Z values. Each side is given its own
// identity and its peer's, in opposite order.
const Bytes kSponsorId = textBytes("sponsor@velk.example");
const Bytes kResponderId = textBytes("1234567812345678");

// sponsorKey and responderKey fill in the identities so that each side names itself and its peer
// consistently. The sponsor's own ID is kSponsorId and its peer's is kResponderId; the responder's
// are the reverse.
class Agreement : public KeyTest {
 protected:
  // A container with an SM2 exchange pair; its EPub.
  Bytes exchangeContainer(std::string_view name, Bytes& ref4) {
    // container() leaves the new container's reference in ref4 for the later commands. The EPub
    // returned here is a little-endian bit length of 256 followed by the key pair answer's data.
    ref4 = container(name);
    return cat({le32(256), data(genEccKeyPairEx(ref4, kExchange))});
  }
  // EPub of a 00 00 01 00 X Y answer.
  static Bytes epubOfAnswer(const Bytes& answer) { return cat({le32(256), slice(answer, 4, 64)}); }
  Bytes sponsorKey(const Bytes& ref4, const Bytes& responderPub, const Bytes& responderTemp,
                   const Bytes& responderId = kResponderId, const Bytes& ownId = kSponsorId) {
    // INS 86 is the sponsor's last step. It builds the session key from the responder's public key
    // and the responder's temporary key.
    return agreementKeyCommand(0x86, ref4, kSm4Ecb, responderPub, responderTemp, responderId,
                               ownId);
  }
  Bytes responderKey(const Bytes& ref4, const Bytes& sponsorPub, const Bytes& sponsorTemp,
                     const Bytes& sponsorId = kSponsorId, const Bytes& ownId = kResponderId) {
    // INS 84 is the responder's single step. It answers its own temporary key and makes the
    // session key in the same command.
    return agreementKeyCommand(0x84, ref4, kSm4Ecb, sponsorPub, sponsorTemp, sponsorId, ownId);
  }
};

TEST_F(Agreement, TwoContainersAgree) {
  Bytes sponsor, responder;
  const Bytes sponsorPub = exchangeContainer("sponsor", sponsor);
  const Bytes responderPub = exchangeContainer("responder", responder);

  // Step one, sponsor side. The answer is a big-endian 256 and the 64 bytes of the temporary X and
  // Y, 68 bytes in all. epubOfAnswer turns that into the little-endian EPub the next command
  // takes.
  const auto first = data(agreementData(sponsor, kSm4Ecb));
  ASSERT_EQ(first.size(), 68u);
  EXPECT_EQ(slice(first, 0, 4), be32(256));
  // Step two, responder side. The 72-byte answer is its 68-byte temporary key, then 00 00, then
  // the two-byte key ID at offset 70.
  const auto second = data(responderKey(responder, sponsorPub, epubOfAnswer(first)));
  ASSERT_EQ(second.size(), 72u);
  EXPECT_EQ(slice(second, 0, 4), be32(256));
  EXPECT_EQ(slice(second, 68, 2), (Bytes{0, 0}));
  // Step three, sponsor side. The answer is four bytes: the same 00 00, then the sponsor's key ID
  // at offset 2.
  const auto third = data(sponsorKey(sponsor, responderPub, epubOfAnswer(second)));
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(slice(third, 0, 2), (Bytes{0, 0}));

  const Bytes block = patterned(16, 0x7B);
  // A session key reference is the container's ref4 followed by the two-byte key ID. The two sides
  // hold separate keys, but those keys must encrypt the block identically.
  const Bytes sponsorCipher = cardEncrypt(cat({sponsor, slice(third, 2, 2)}), block);
  EXPECT_EQ(sponsorCipher, cardEncrypt(cat({responder, slice(second, 70, 2)}), block));
  EXPECT_NE(sponsorCipher, block);

  EXPECT_EQ(sw(sponsorKey(sponsor, responderPub, epubOfAnswer(second))), 0x6985)
      << "the temporary key is used up";

  // The identities are part of the key: a responder told another sponsor
  // identity agrees on a different key.
  const auto again = data(agreementData(sponsor, kSm4Ecb));
  // The responder is given a sponsor ID that differs from the one the sponsor hashes. The two zA
  // values therefore differ, and so do the derived keys.
  const auto mismatched =
      data(responderKey(responder, sponsorPub, epubOfAnswer(again), textBytes("somebody else")));
  const auto sponsorSide = data(sponsorKey(sponsor, responderPub, epubOfAnswer(mismatched)));
  EXPECT_NE(cardEncrypt(cat({sponsor, slice(sponsorSide, 2, 2)}), block),
            cardEncrypt(cat({responder, slice(mismatched, 70, 2)}), block));
}

TEST_F(Agreement, TheHostAgreesWithTheCardAsEitherSide) {
  Bytes ref4;
  const Bytes cardPub = exchangeContainer("card", ref4);
  const Bytes cardX = slice(cardPub, 4, 32), cardY = slice(cardPub, 36, 32);
  // host is the long-term pair and hostTemp is the temporary one. Their d, x and y feed
  // hostExchangeKey, which works without the card's code.
  const auto host = sm2Generate();
  const auto hostTemp = sm2Generate();
  const Bytes hostTempPub = hostTemp.epub();

  {
    SCOPED_TRACE("card sponsors, host responds");
    const auto first = data(agreementData(ref4, kSm4Ecb));
    // With the card as sponsor, zA comes from the card's key and zB from the host's. The host
    // derives 16 bytes from its two private keys, the card's public key and the card's temporary X
    // and Y taken from the first answer.
    const Bytes zA = referenceZ(cardX, cardY, kSponsorId);
    const Bytes zB = referenceZ(host.x, host.y, kResponderId);
    const Bytes hostKey = hostExchangeKey(host.d, hostTemp.d, cardX, cardY, slice(first, 4, 32),
                                          slice(first, 36, 32), zA, zB, 16);
    const auto third = data(sponsorKey(ref4, host.epub(), hostTempPub));
    expectCardKey(cat({ref4, slice(third, 2, 2)}), hostKey);
  }
  {
    SCOPED_TRACE("host sponsors, card responds");
    const auto second =
        data(responderKey(ref4, host.epub(), hostTempPub, kSponsorId, kResponderId));
    // The roles are now swapped: zA is computed from the host's key. The card's temporary key now
    // comes from its responder answer instead of an agreement data answer.
    const Bytes zA = referenceZ(host.x, host.y, kSponsorId);
    const Bytes zB = referenceZ(cardX, cardY, kResponderId);
    const Bytes hostKey = hostExchangeKey(host.d, hostTemp.d, cardX, cardY, slice(second, 4, 32),
                                          slice(second, 36, 32), zA, zB, 16);
    expectCardKey(cat({ref4, slice(second, 70, 2)}), hostKey);
  }
}

TEST_F(Agreement, CommandsAreRefusedOutOfOrderOrMalformed) {
  Bytes ref4;
  exchangeContainer("card", ref4);
  const auto host = sm2Generate();
  const auto hostTemp = sm2Generate();
  // Without a preceding agreement data command there is no temporary key, so INS 86 is refused.
  EXPECT_EQ(sw(sponsorKey(ref4, host.epub(), hostTemp.epub())), 0x6985)
      << "no agreement data first";

  const Bytes rsa = container("rsa");
  ASSERT_EQ(sw(genRsaKeyPairEx(rsa, kExchange, 1024)), 0x9000);
  const Bytes signingOnly = container("signing only");
  ASSERT_EQ(sw(genEccKeyPair(signingOnly)), 0x9000);
  // X repeated as Y gives a point that the card must reject as not lying on the curve.
  const Bytes offCurve = cat({le32(256), host.x, host.x});
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"no SM2 exchange key (RSA)", agreementData(rsa, kSm4Ecb), 0x6A82},
      {"no SM2 exchange key (signing pair only)", agreementData(signingOnly, kSm4Ecb), 0x6A82},
      {"responder without an exchange key", responderKey(signingOnly, host.epub(), hostTemp.epub()),
       0x6A82},
      {"unknown algorithm", agreementData(ref4, 0x00000404), 0x6A86},
      {"responder, unknown algorithm",
       agreementKeyCommand(0x84, ref4, 0x00000404, host.epub(), hostTemp.epub(), kSponsorId,
                           kResponderId),
       0x6A86},
      {"temporary key off the curve", responderKey(ref4, host.epub(), offCurve), 0x6A80},
      {"ID longer than ENTL counts",
       ext4(0x80, 0x84, 0, 0, cat({ref4, le32(kSm4Ecb), host.epub(), hostTemp.epub(), le32(8192)}),
            0),
       0x6A86},
      {"ID length beyond the data",
       ext4(0x80, 0x84, 0, 0,
            cat({ref4, le32(kSm4Ecb), host.epub(), hostTemp.epub(), le32(4), Bytes(3, 1)}), 0),
       0x6700},
      {"trailing bytes", ext4(0x80, 0x82, 0, 0, cat({ref4, le32(kSm4Ecb), Bytes{0}}), 0), 0x6700},
      {"P1 P2 01 00", ext4(0x80, 0x82, 1, 0, cat({ref4, le32(kSm4Ecb)}), 0), 0x6A86},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }

  // The key-making commands use the exchange private key: user PIN. A
  // refusal leaves the sponsor's temporary key waiting.
  ASSERT_EQ(sw(agreementData(ref4, kSm4Ecb)), 0x9000);
  // Clearing the secure state drops any verified PIN. Both key-making commands then fail the PIN
  // check, and the pending temporary key survives that failure.
  ASSERT_EQ(sw(clearSecureState(app_)), 0x9000);
  EXPECT_EQ(sw(sponsorKey(ref4, host.epub(), hostTemp.epub())), 0x6982);
  EXPECT_EQ(sw(responderKey(ref4, host.epub(), hostTemp.epub())), 0x6982);
  EXPECT_EQ(sw(agreementData(ref4, kSm4Ecb)), 0x9000) << "a temporary key needs no PIN";
  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  // The temporary key made just above is still waiting, so the sponsor step now succeeds.
  EXPECT_EQ(sw(sponsorKey(ref4, host.epub(), hostTemp.epub())), 0x9000);

  // A reset ends an agreement in progress.
  ASSERT_EQ(sw(agreementData(ref4, kSm4Ecb)), 0x9000);
  // reset drops the pending temporary key as well as the PIN state. The user PIN is verified again
  // first, so the 6985 below can only come from the missing agreement data.
  card_.reset();
  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  EXPECT_EQ(sw(sponsorKey(ref4, host.epub(), hostTemp.epub())), 0x6985);
}

}  // namespace
}  // namespace tokensim::test
