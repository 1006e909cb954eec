// SM2 on the card, checked against OpenSSL on the host: generated pairs,
// signatures of a given digest, encryption both ways, the enveloped and the
// plain import, session keys enciphered for the host and from it, and the
// refusals.
#include "key_host.h"

namespace tokensim::test {
namespace {

using Ecc = KeyTest;

// The identity that goes into Z wherever the host signs or verifies a message.
const Bytes kId = textBytes("1234567812345678");

TEST_F(Ecc, GeneratedPairsSignDigestsAsGiven) {
  // Each row names the key slot and whether the Ex command, which takes that slot, makes the pair.
  const struct {
    const char* what;
    std::uint8_t spec;
    bool ex;
  } cases[] = {
      {"GenECCKeyPair", kSigning, false},
      {"GenECCKeyPairEx signing", kSigning, true},
      {"GenECCKeyPairEx exchange", kExchange, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes ref4 = container(c.what);
    // The card answers x followed by y, 32 bytes each.
    const auto xy = data(c.ex ? genEccKeyPairEx(ref4, c.spec) : genEccKeyPair(ref4));
    ASSERT_EQ(xy.size(), 64u);
    const Bytes bits = be32(256);
    const Bytes none(4, 0);
    // Container info is 11 bytes: 02, the signing BitLen, the exchange BitLen, then two zero
    // bytes, with both BitLens big-endian. For a signing pair that gives 02 00000100 00000000
    // 0000.
    EXPECT_EQ(
        data(getContainerInfo(app_, c.what)),
        cat({{2}, c.spec == kSigning ? bits : none, c.spec == kSigning ? none : bits, {0, 0}}));
    // The exported key is 68 bytes: BitLen as be32, then x and y. Commands, by contrast, carry
    // BitLen as le32.
    EXPECT_EQ(data(exportPublicKey(ref4, c.spec == kSigning)), cat({bits, xy}));
    if (c.spec != kSigning) {
      // An exchange pair alone gives sign nothing to use, so sign gets 6A 82 and the loop moves to
      // the next row.
      EXPECT_EQ(sw(eccSignData(ref4, Bytes(32, 1))), 0x6A82) << "signing needs the signing pair";
      continue;
    }

    const auto hostKey = sm2PublicKey(slice(xy, 0, 32), slice(xy, 32, 32));
    ASSERT_TRUE(hostKey);
    // The host hashes Z and the message; the card signs that digest as is,
    // so the result is the standard SM2 signature of the message.
    const Bytes message = textBytes("signed on the token");
    const Bytes digest = opensslDigest(
        EVP_sm3(), cat({referenceZ(slice(xy, 0, 32), slice(xy, 32, 32), kId), message}));
    const auto answer = data(eccSignData(ref4, digest));
    // The signature answer is 68 bytes: be32 BitLen, then r and s of 32 bytes each.
    ASSERT_EQ(answer.size(), 68u);
    EXPECT_EQ(slice(answer, 0, 4), bits);
    const Bytes rs = slice(answer, 4, 64);
    EXPECT_TRUE(sm2VerifyMessage(hostKey.get(), kId, message, rs));
    EXPECT_TRUE(sm2VerifyDigest(hostKey.get(), digest, rs));
    // Signing the same digest twice must give two different answers.
    EXPECT_NE(data(eccSignData(ref4, digest)), answer) << "a fresh k per signature";

    // The card's own verification of that signature.
    const Bytes epub = cat({le32(256), xy});
    EXPECT_EQ(sw(eccVerify(epub, digest, rs)), 0x9000);
    Bytes forged = rs;
    // Byte 40 lies inside s, which spans offsets 32 to 63.
    forged[40] ^= 0x01;
    EXPECT_EQ(sw(eccVerify(epub, digest, forged)), 0x6988);
    // The message digest without Z is a different digest, so the signature does not verify against
    // it.
    EXPECT_EQ(sw(eccVerify(epub, opensslDigest(EVP_sm3(), message), rs)), 0x6988);
  }
}

TEST_F(Ecc, VerifiesSignaturesMadeByOpenSsl) {
  const auto host = sm2Generate();
  const Bytes digest = opensslDigest(EVP_sm3(), textBytes("host message"));
  const Bytes rs = sm2SignDigest(host.key.get(), digest);
  EXPECT_EQ(sw(eccVerify(host.epub(), digest, rs)), 0x9000);
  const auto other = sm2Generate();
  EXPECT_EQ(sw(eccVerify(other.epub(), digest, rs)), 0x6988);
  // r is replaced by 32 zero bytes and s is kept.
  EXPECT_EQ(sw(eccVerify(host.epub(), digest, cat({Bytes(32, 0), slice(rs, 32, 32)}))), 0x6988)
      << "r = 0";
}

TEST_F(Ecc, EncryptionMatchesOpenSslBothWays) {
  const auto host = sm2Generate();
  for (const std::size_t size : {1u, 16u, 32u, 33u, 200u}) {
    SCOPED_TRACE(size);
    const Bytes plain = patterned(size, 0x21);
    // The card enciphers, OpenSSL deciphers the DER form of its answer.
    const auto answer = data(extEccEncrypt(host.epub(), plain));
    // The answer has 104 fixed bytes around a ciphertext as long as the plain. For example, size
    // 33 gives 137.
    ASSERT_EQ(answer.size(), 104 + size);
    const Sm2Parts parts = partsOfAnswer(answer);
    EXPECT_EQ(sm2Decrypt(host.key.get(), parts), plain);

    // OpenSSL enciphers, the card deciphers with the caller's key ...
    const Sm2Parts fromHost = sm2Encrypt(host.key.get(), plain);
    // INS 7C takes le32(256), the private key d, then the ciphertext. It answers the plain's
    // length as be32, followed by the plain.
    const auto opened =
        data(ext4(0x80, 0x7C, 0, 0, cat({le32(256), host.d, fromHost.commandForm()}), 0));
    EXPECT_EQ(opened, cat({be32(static_cast<std::uint32_t>(size)), plain}));
  }

  // ... and with a container key, from the 512-byte cipher area.
  const auto xy = data(genEccKeyPairEx(ref4_, kExchange));
  const auto containerKey = sm2PublicKey(slice(xy, 0, 32), slice(xy, 32, 32));
  const Bytes plain = patterned(48, 0x5A);
  Sm2Parts toCard = sm2Encrypt(containerKey.get(), plain);
  // What follows CipherLen in the area is not looked at.
  const auto priDecrypt = [&](const Sm2Parts& p, std::uint8_t spec) {
    return eccPriDecrypt(ref4_, spec, p, 0xEE);
  };
  // The header is 7 bytes and the Le 2 bytes. The 616 = 0x268 data bytes are ref4 (4), then x, y
  // and C3 (96), CipherLen (4) and the 512-byte area.
  EXPECT_EQ(priDecrypt(toCard, kExchange).size(), 7 + 616 + 2u) << "Lc 0268";
  EXPECT_EQ(data(priDecrypt(toCard, kExchange)), plain);
  // The signing slot holds no pair, so decryption with it is refused with 6A 82.
  EXPECT_EQ(sw(priDecrypt(toCard, kSigning)), 0x6A82) << "the signing slot is empty";

  Sm2Parts badHash = toCard;
  // Each spoiled copy changes one byte in a different part of the ciphertext: C3, C2, or the y of
  // C1.
  badHash.hash[0] ^= 1;
  Sm2Parts badCipher = toCard;
  badCipher.cipher[3] ^= 1;
  Sm2Parts offCurve = toCard;
  offCurve.y[31] ^= 1;
  Sm2Parts hostSpoiled = sm2Encrypt(host.key.get(), plain);
  hostSpoiled.cipher[0] ^= 1;
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"C3 changed", priDecrypt(badHash, kExchange), 0x6A80},
      {"C2 changed", priDecrypt(badCipher, kExchange), 0x6A80},
      {"C1 off the curve", priDecrypt(offCurve, kExchange), 0x6A80},
      {"caller key, C2 changed",
       ext4(0x80, 0x7C, 0, 0, cat({le32(256), host.d, hostSpoiled.commandForm()}), 0), 0x6A80},
      {"Lc not 0268", ext4(0x80, 0xF4, 0, 0, cat({ref4_, toCard.commandForm()}), 0), 0x6700},
      {"CipherLen 513",
       ext4(0x80, 0xF4, 0, 0,
            cat({ref4_, toCard.x, toCard.y, toCard.hash, le32(513), Bytes(512, 0)}), 0),
       0x6700},
      {"encrypt nothing", extEccEncrypt(host.epub(), {}), 0x6700},
      {"encrypt to a point off the curve",
       extEccEncrypt(cat({le32(256), host.x, Bytes(32, 3)}), plain), 0x6A80},
      {"encrypt to BitLen 512", extEccEncrypt(cat({le32(512), host.x, host.y}), plain), 0x6A86},
      {"decrypt, CipherLen beyond the data",
       ext4(0x80, 0x7C, 0, 0,
            cat({le32(256), host.d, toCard.x, toCard.y, toCard.hash, le32(49), toCard.cipher}), 0),
       0x6700},
      {"decrypt with private key 0",
       ext4(0x80, 0x7C, 0, 0, cat({le32(256), Bytes(32, 0), toCard.commandForm()}), 0), 0x6A80},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(Ecc, HostPairsComeFromTheCardAndGoBackIntoContainers) {
  // The answer is 96 bytes: x, y, then the private key d, each 32 bytes.
  const auto ext = data(geneExtEccKey());
  ASSERT_EQ(ext.size(), 96u);
  // The point the host derives from d must equal the x and y the card gave.
  EXPECT_EQ(hostPublicOf(slice(ext, 64, 32)), std::make_pair(slice(ext, 0, 32), slice(ext, 32, 32)))
      << "the private key is the point's";
  EXPECT_NE(data(geneExtEccKey()), ext);
  // Generating a host pair leaves the container's info at 11 zero bytes.
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), Bytes(11, 0)) << "a host pair is not kept";

  // A plain import of the host pair as the signing pair.
  const Bytes epub = cat({le32(256), slice(ext, 0, 64)});
  ASSERT_EQ(sw(importEccKeyPairEx(ref4_, kSigning, epub, slice(ext, 64, 32))), 0x9000);
  EXPECT_EQ(data(exportPublicKey(ref4_, true)), cat({be32(256), slice(ext, 0, 64)}));
  const Bytes digest = patterned(32, 9);
  const auto hostKey = sm2PublicKey(slice(ext, 0, 32), slice(ext, 32, 32));
  EXPECT_TRUE(
      sm2VerifyDigest(hostKey.get(), digest, slice(data(eccSignData(ref4_, digest)), 4, 64)));

  // A pair made by OpenSSL as the exchange pair.
  const auto host = sm2Generate();
  ASSERT_EQ(sw(importEccKeyPairEx(ref4_, kExchange, host.epub(), host.d)), 0x9000);
  // Both slots now report BitLen 256.
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), (Bytes{2, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));

  const auto other = sm2Generate();
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"point of another key", importEccKeyPairEx(ref4_, kExchange, other.epub(), host.d), 0x6A80},
      {"private key 0", importEccKeyPairEx(ref4_, kExchange, host.epub(), Bytes(32, 0)), 0x6A80},
      {"private key n",
       importEccKeyPairEx(
           ref4_, kExchange, host.epub(),
           fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123")),
       0x6A80},
      {"BitLen 384", importEccKeyPairEx(ref4_, kExchange, cat({le32(384), host.x, host.y}), host.d),
       0x6A86},
      {"private key cut short",
       importEccKeyPairEx(ref4_, kExchange, host.epub(), slice(host.d, 0, 31)), 0x6700},
      {"host pair with data", ext4(0x80, 0xF5, 0, 0, Bytes{1}, 0), 0x6700},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  // The exchange slot still decrypts for the OpenSSL pair, so none of the refused imports replaced
  // it.
  const Sm2Parts toCard = sm2Encrypt(host.key.get(), textBytes("still the OpenSSL pair"));
  EXPECT_EQ(data(eccPriDecrypt(ref4_, kExchange, toCard)), textBytes("still the OpenSSL pair"));
}

// The data of an enveloped pair: the symmetric key as an SM2 ciphertext for
// the container's signing key, the private key under the symmetric key.
Bytes envelopeData(const Bytes& ref4, const Sm2Parts& wrappedKey, std::uint32_t symmAlg,
                   const Sm2Host& pair, const Bytes& encipheredKey,
                   std::uint32_t asymmAlg = kSgdSm2_3) {
  // The layout is ref4, asymmAlg, symmAlg, le32(256), the wrapped key, le32(256), x, y, le32(32),
  // and the 32-byte enciphered d. Without the cipher, that comes to 220 bytes.
  return cat({ref4, le32(asymmAlg), le32(symmAlg), le32(256), wrappedKey.commandForm(), le32(256),
              pair.x, pair.y, le32(32), encipheredKey});
}

Bytes envelope(const Bytes& ref4, const Sm2Parts& wrappedKey, std::uint32_t symmAlg,
               const Sm2Host& pair, const Bytes& encipheredKey) {
  // INS 72 is sent without Le.
  return ext3(0x80, 0x72, 0, 0, envelopeData(ref4, wrappedKey, symmAlg, pair, encipheredKey));
}

TEST_F(Ecc, EnvelopedPairsArriveInTheExchangeSlot) {
  // The wrapped key is enciphered for this signing pair, and only this pair can unwrap it.
  const auto xy = data(genEccKeyPair(ref4_));
  const auto signingKey = sm2PublicKey(slice(xy, 0, 32), slice(xy, 32, 32));
  const auto pair = sm2Generate();
  const Bytes symmetric = patterned(16, 0x66);
  const Sm2Parts wrapped = sm2Encrypt(signingKey.get(), symmetric);
  // The 32-byte d is enciphered under the 16-byte symmetric key with OpenSSL's SM4.
  const Bytes enciphered = *opensslSm4(true, false, false, symmetric, {}, pair.d);

  const Bytes apdu = envelope(ref4_, wrapped, kSm4Ecb, pair, enciphered);
  // The 236 data bytes are 4 + 4 + 4 + 4 + (100 + 16) + 4 + 64 + 4 + 32. That is 220 plus the
  // 16-byte CipherLen.
  EXPECT_EQ(apdu.size(), 7 + 220 + 16u) << "220 + CipherLen data bytes";
  ASSERT_EQ(sw(apdu), 0x9000);
  EXPECT_EQ(data(exportPublicKey(ref4_, false)), cat({be32(256), pair.x, pair.y}));
  // Importing into the exchange slot leaves the signing pair as it was.
  EXPECT_EQ(data(exportPublicKey(ref4_, true)), cat({be32(256), xy})) << "the signing pair stays";
  const Sm2Parts toCard = sm2Encrypt(pair.key.get(), textBytes("for the imported pair"));
  EXPECT_EQ(data(eccPriDecrypt(ref4_, kExchange, toCard)), textBytes("for the imported pair"));

  Bytes spoiledKey = enciphered;
  spoiledKey[0] ^= 1;
  Sm2Parts spoiledWrap = wrapped;
  spoiledWrap.cipher[0] ^= 1;
  const auto otherPair = sm2Generate();
  const Bytes envelopeBytes = envelopeData(ref4_, wrapped, kSm4Ecb, pair, enciphered);
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"private key changed", envelope(ref4_, wrapped, kSm4Ecb, pair, spoiledKey), 0x6A80},
      {"symmetric key changed", envelope(ref4_, spoiledWrap, kSm4Ecb, pair, enciphered), 0x6A80},
      {"public key of another pair", envelope(ref4_, wrapped, kSm4Ecb, otherPair, enciphered),
       0x6A80},
      {"wrapped for another key",
       envelope(ref4_, sm2Encrypt(otherPair.key.get(), symmetric), kSm4Ecb, pair, enciphered),
       0x6A80},
      {"SM1 without the stand-in", envelope(ref4_, wrapped, kSm1Ecb, pair, enciphered), 0x6A86},
      {"SGD_SM2_1 instead of SGD_SM2_3",
       ext3(0x80, 0x72, 0, 0, envelopeData(ref4_, wrapped, kSm4Ecb, pair, enciphered, 0x00020100)),
       0x6A86},
      {"cut short", ext3(0x80, 0x72, 0, 0, slice(envelopeBytes, 0, envelopeBytes.size() - 1)),
       0x6700},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  EXPECT_EQ(data(exportPublicKey(ref4_, false)), cat({be32(256), pair.x, pair.y}))
      << "refusals change nothing";
  const Bytes empty = container("empty");
  // A container with no signing key cannot unwrap the symmetric key, so the import gets 6A 82.
  EXPECT_EQ(sw(envelope(empty, wrapped, kSm4Ecb, pair, enciphered)), 0x6A82) << "no signing key";
}

TEST_F(Ecc, SessionKeysTravelEncipheredBothWays) {
  const auto xy = data(genEccKeyPairEx(ref4_, kExchange));
  // Export: a fresh key enciphered for the host's key, then its KeyID.
  const auto host = sm2Generate();
  const auto answer = data(eccExportSessionKey(ref4_, host.epub(), kSm4Ecb));
  // The answer is a 104 + 16-byte SM2 ciphertext of the 16-byte key, followed by a 2-byte KeyID.
  ASSERT_EQ(answer.size(), 104 + 16 + 2u);
  const auto key = sm2Decrypt(host.key.get(), partsOfAnswer(answer));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  // The session key is referred to by ref4 followed by the KeyID found at offset 104 + 16 = 120.
  expectCardKey(cat({ref4_, slice(answer, 120, 2)}), *key);

  // Import: a key enciphered by OpenSSL for the container's exchange key,
  // sent as the host sends an ECCCIPHERBLOB of 164 + CipherLen bytes.
  const auto containerKey = sm2PublicKey(slice(xy, 0, 32), slice(xy, 32, 32));
  const Bytes sessionKey = patterned(16, 0x17);
  const Sm2Parts parts = sm2Encrypt(containerKey.get(), sessionKey);
  // The record length the host states is 164 plus the 16-byte CipherLen, which is 180.
  const std::uint32_t recordLength = 164 + 16;
  const Bytes form = cat({le32(256), parts.commandForm()});
  const auto importApdu = importSessionKey(ref4_, kSm4Ecb, recordLength, form);
  // Subtracting 9 removes the 7-byte header and 2-byte Le. The 132 data bytes hold a 120-byte key
  // form, well short of the 180 the record names.
  EXPECT_EQ(importApdu.size() - 9, 132u) << "the host sends 132 data bytes";
  const auto keyId = data(importApdu);
  expectCardKey(cat({ref4_, keyId}), sessionKey);
  // A record longer than its cipher: the bytes after CipherLen are ignored.
  expectCardKey(cat({ref4_, data(importSessionKey(ref4_, kSm4Ecb, recordLength + 20,
                                                  cat({form, Bytes(20, 0xAB)})))}),
                sessionKey);

  Sm2Parts spoiled = parts;
  spoiled.hash[5] ^= 1;
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"C3 changed",
       importSessionKey(ref4_, kSm4Ecb, recordLength, cat({le32(256), spoiled.commandForm()})),
       0x6A80},
      {"length not the data's", importSessionKey(ref4_, kSm4Ecb, recordLength + 1, form), 0x6700},
      {"BitLen 128",
       importSessionKey(ref4_, kSm4Ecb, recordLength, cat({le32(128), parts.commandForm()})),
       0x6A86},
      {"24-byte key for SM4",
       importSessionKey(
           ref4_, kSm4Ecb, 164 + 24,
           cat({le32(256), sm2Encrypt(containerKey.get(), Bytes(24, 3)).commandForm()})),
       0x6A80},
      {"export of an unknown algorithm", eccExportSessionKey(ref4_, host.epub(), 0x00000404),
       0x6A86},
      {"export to a point off the curve",
       eccExportSessionKey(ref4_, cat({le32(256), host.x, host.x}), kSm4Ecb), 0x6A80},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  const Bytes rsaContainer = container("rsa");
  ASSERT_EQ(sw(genRsaKeyPairEx(rsaContainer, kExchange, 1024)), 0x9000);
  // The RSA exchange pair gives no SM2 key to decrypt with, so the import gets 6A 82.
  EXPECT_EQ(sw(importSessionKey(rsaContainer, kSm4Ecb, recordLength, form)), 0x6A82)
      << "no SM2 exchange key";
}

TEST_F(Ecc, PrivateKeyUseNeedsTheUserPin) {
  const auto xy = data(genEccKeyPair(ref4_));
  ASSERT_EQ(sw(genEccKeyPairEx(ref4_, kExchange)), 0x9000);
  const auto host = sm2Generate();
  // After the reset, every private-key command below must get 69 82.
  card_.reset();
  const struct {
    const char* what;
    Bytes apdu;
  } guarded[] = {
      {"sign", eccSignData(ref4_, Bytes(32, 1))},
      {"decrypt", ext4(0x80, 0xF4, 0, kExchange, cat({ref4_, Bytes(100, 1), Bytes(512, 0)}), 0)},
      {"generate", genEccKeyPair(ref4_)},
      {"generate Ex", genEccKeyPairEx(ref4_, kExchange)},
      {"import Ex", importEccKeyPairEx(ref4_, kExchange, host.epub(), host.d)},
      {"session-key import", importSessionKey(ref4_, kSm4Ecb, 180, Bytes(120, 1))},
  };
  for (const auto& c : guarded) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), 0x6982);
  }
  // Public-key work runs without the PIN: exporting the key, exporting a session key and
  // encrypting.
  EXPECT_EQ(data(exportPublicKey(ref4_, true)), cat({be32(256), xy}));
  EXPECT_EQ(sw(eccExportSessionKey(ref4_, host.epub(), kSm4Ecb)), 0x9000);
  EXPECT_EQ(sw(extEccEncrypt(host.epub(), Bytes(5, 5))), 0x9000);
  // Verify reaches the signature check and fails it with 69 88, rather than being refused for the
  // PIN.
  EXPECT_EQ(sw(eccVerify(host.epub(), Bytes(32, 1), Bytes(64, 1))), 0x6988);
}

TEST_F(Ecc, MalformedCommandsAreRefused) {
  // A signing pair must exist so the sign rows fail on their own fault rather than on an empty
  // slot.
  ASSERT_EQ(sw(genEccKeyPair(ref4_)), 0x9000);
  const auto host = sm2Generate();
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"generate BitLen 192", ext4(0x80, 0x70, 0, 0, cat({ref4_, le32(192)}), 0), 0x6A86},
      {"generate without BitLen", ext4(0x80, 0x70, 0, 0, ref4_, 0), 0x6700},
      {"generate Ex, key spec 3", genEccKeyPairEx(ref4_, 3), 0x6A86},
      {"sign with P1 00", ext4(0x80, 0x74, 0, 0, cat({ref4_, Bytes(32, 1)}), 0), 0x6A86},
      {"sign 31 bytes", eccSignData(ref4_, Bytes(31, 1)), 0x6700},
      {"sign 33 bytes", eccSignData(ref4_, Bytes(33, 1)), 0x6700},
      {"sign in an unknown container",
       eccSignData(cat({idBytes(app_), Bytes{0x7E, 0x7E}}), Bytes(32, 1)), 0x6A94},
      {"verify a 20-byte digest", eccVerify(host.epub(), Bytes(20, 1), Bytes(64, 1)), 0x6700},
      {"verify without s",
       ext3(0x80, 0x76, 0, 0, cat({host.epub(), le32(32), Bytes(32, 1), Bytes(32, 1)})), 0x6700},
      {"verify with a point off the curve",
       eccVerify(cat({le32(256), host.x, Bytes(32, 0)}), Bytes(32, 1), Bytes(64, 1)), 0x6A80},
      {"decrypt, key spec 2", ext4(0x80, 0xF4, 0, 2, cat({ref4_, Bytes(612, 0)}), 0), 0x6A86},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

}  // namespace
}  // namespace tokensim::test
