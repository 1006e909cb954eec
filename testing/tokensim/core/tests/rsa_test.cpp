// RSA on the card, checked against OpenSSL on the host: generated pairs in
// both slots, PKCS#1 v1.5 signatures, the raw operations, imports (plain and
// wrapped), session keys wrapped for the host and unwrapped from it, and the
// refusals.
#include "key_host.h"

namespace tokensim::test {
namespace {

using Rsa = KeyTest;

TEST_F(Rsa, GeneratedPairsSignAsPkcs1AndVerify) {
  const struct {
    const char* what;
    std::uint16_t bits;
    std::uint8_t spec;  // 1 signing, 0 exchange
    bool ex;
  } cases[] = {
      {"GenRSAKeyPair 1024", 1024, kSigning, false},
      {"GenRSAKeyPair 2048", 2048, kSigning, false},
      {"GenRSAKeyPairEx 2048 exchange", 2048, kExchange, true},
      {"GenRSAKeyPairEx 1024 signing", 1024, kSigning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses a container named after it, so earlier keys never get in the way.
    const Bytes ref4 = container(c.what);
    const auto pub =
        data(c.ex ? genRsaKeyPairEx(ref4, c.spec, c.bits) : genRsaKeyPair(ref4, c.bits));
    // The answer is the modulus of bits/8 bytes followed by a 4-byte exponent of 65537, so 1024
    // bits give 132 bytes.
    ASSERT_EQ(pub.size(), c.bits / 8 + 4u);
    EXPECT_EQ(slice(pub, c.bits / 8, 4), (Bytes{0, 1, 0, 1}));
    const Bytes modulus = slice(pub, 0, c.bits / 8);
    // The modulus has its top bit set, so it uses the full length.
    EXPECT_TRUE(modulus[0] & 0x80) << "a full-length modulus";

    // Container information and the public-key export agree with the answer.
    const Bytes bits = be32(c.bits);
    const Bytes none(4, 0);
    // Container info is an algorithm byte (1 here) followed by two big-endian bit lengths for the
    // signing and exchange slots and two more bytes; a 2048-bit signing pair gives {1, 0,0,8,0,
    // 0,0,0,0, 0,0}.
    EXPECT_EQ(
        data(getContainerInfo(app_, c.what)),
        cat({{1}, c.spec == kSigning ? bits : none, c.spec == kSigning ? none : bits, {0, 0}}));
    // The export puts a big-endian bit length in front of the same modulus and exponent.
    EXPECT_EQ(data(exportPublicKey(ref4, c.spec == kSigning)), cat({bits, pub}));
    EXPECT_EQ(sw(exportPublicKey(ref4, c.spec != kSigning)), 0x6A82) << "the other slot is empty";

    const auto hostKey = rsaPublicKey(modulus, slice(pub, c.bits / 8, 4));
    if (c.spec == kSigning) {
      // The card pads the data it is given; with a DigestInfo inside, the
      // result is the standard SHA-256 signature of the message.
      const Bytes message = textBytes("signed by the token");
      // The card applies PKCS#1 v1.5 signature padding to the DigestInfo, which gives the standard
      // SHA-256 signature.
      const auto sig = data(rsaSignData(ref4, sha256DigestInfo(message)));
      ASSERT_EQ(sig.size(), c.bits / 8u);
      EXPECT_TRUE(verifySha256Pkcs1(hostKey.get(), message, sig));
      // A bare digest is signed as it is: the block opens to those bytes.
      const Bytes bare = opensslDigest(EVP_sha1(), message);
      const auto bareSig = data(rsaSignData(ref4, bare));
      // A public operation with PKCS#1 padding strips the padding and yields exactly the bare
      // SHA-1 digest.
      EXPECT_EQ(rsaOp(hostKey.get(), false, false, RSA_PKCS1_PADDING, bareSig), bare);

      // The card's own verification with the public key.
      const Bytes rpub = cat({le32(c.bits), modulus, Bytes{0, 1, 0, 1}});
      EXPECT_EQ(sw(rsaVerify(rpub, bare, bareSig)), 0x9000);
      Bytes forged = bareSig;
      forged.back() ^= 1;
      // Flipping one bit of the signature makes the card answer 0x6988.
      EXPECT_EQ(sw(rsaVerify(rpub, bare, forged)), 0x6988);
      EXPECT_EQ(sw(rsaVerify(rpub, opensslDigest(EVP_sha1(), textBytes("other")), bareSig)),
                0x6988);
    } else {
      // An exchange-only container has no signing pair, so signing is refused with 0x6A82.
      EXPECT_EQ(sw(rsaSignData(ref4, Bytes(20, 1))), 0x6A82) << "signing needs the signing pair";
    }
  }
}

TEST_F(Rsa, RawOperationsEqualOpenSsl) {
  for (const std::uint16_t bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    // k is the modulus length in bytes and half is the length of each CRT value: for 1024 bits,
    // 128 and 64.
    const std::size_t k = bits / 8;
    const std::size_t half = k / 2;
    // A host pair from the card, in the order of its answer.
    const auto ext = data(genExtRsaKey(bits));
    // The layout is n (k), e (4), d (k) and five CRT values: 128 + 4 + 128 + 5 × 64 = 580 bytes
    // for 1024 bits.
    ASSERT_EQ(ext.size(), k + 4 + k + 5 * half);
    const Bytes n = slice(ext, 0, k), e = slice(ext, k, 4), d = slice(ext, k + 4, k);
    const Bytes crt = slice(ext, 2 * k + 4, 5 * half);

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The CRT values come in the order p, q, dp, dq, qinv, matching the parameter names above.
    const Bytes values[] = {n,
                            e,
                            d,
                            slice(crt, 0, half),
                            slice(crt, half, half),
                            slice(crt, 2 * half, half),
                            slice(crt, 3 * half, half),
                            slice(crt, 4 * half, half)};
    // The vector holds each BIGNUM so it stays alive until the builder has produced the key.
    std::vector<BnPtr> numbers;
    for (std::size_t i = 0; i < 8; ++i) {
      numbers.emplace_back(
          BN_bin2bn(values[i].data(), static_cast<int>(values[i].size()), nullptr));
      ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), names[i], numbers.back().get()), 1);
    }
    const auto hostKey = pkeyFromParams("RSA", bld.get(), EVP_PKEY_KEYPAIR);
    ASSERT_TRUE(hostKey);
    ASSERT_EQ(EVP_PKEY_get_bits(hostKey.get()), bits);
    {
      PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, hostKey.get(), nullptr));
      EXPECT_EQ(EVP_PKEY_check(check.get()), 1) << "the card's numbers make one valid key";
    }

    Bytes block = patterned(k, 0x11);
    // A zero first byte keeps the value below n, since n has its top bit set.
    block[0] = 0x00;  // below the modulus
    const Bytes rpub = cat({le32(bits), n, e});
    EXPECT_EQ(data(extRsaPubOp(rpub, block, static_cast<std::uint16_t>(k))),
              rsaOp(hostKey.get(), true, false, RSA_NO_PADDING, block));
    EXPECT_EQ(data(extRsaPriOp(bits, crt, block)),
              rsaOp(hostKey.get(), false, true, RSA_NO_PADDING, block));
    // A short input is the same integer with leading zero bytes.
    const Bytes shortInput = slice(block, 10, k - 10);
    EXPECT_EQ(data(extRsaPriOp(bits, crt, shortInput)),
              data(extRsaPriOp(bits, crt, cat({Bytes(10, 0), shortInput}))));

    // The container's raw private operation, with the same pair imported.
    const Bytes blob = rsaPrivateBlob(hostKey.get());
    ASSERT_EQ(blob.size(), 1160u);
    const Bytes ref4 = container("raw" + std::to_string(bits));
    ASSERT_EQ(sw(importRsaKeyPairEx(ref4, kExchange, blob)), 0x9000);
    EXPECT_EQ(data(rsaPriDecrypt(ref4, kExchange, block, static_cast<std::uint16_t>(k))),
              rsaOp(hostKey.get(), false, true, RSA_NO_PADDING, block));
    // PKCS#1 encryption by the host opens on the card to the padded block.
    const Bytes secret = textBytes("session secret");
    // The card removes no padding: it returns the full k-byte block, 00 02, the random padding and
    // then the secret at the end.
    const auto padded = data(rsaPriDecrypt(
        ref4, kExchange, *rsaOp(hostKey.get(), true, false, RSA_PKCS1_PADDING, secret),
        static_cast<std::uint16_t>(k)));
    ASSERT_EQ(padded.size(), k);
    EXPECT_EQ(slice(padded, 0, 2), (Bytes{0x00, 0x02}));
    EXPECT_EQ(slice(padded, k - secret.size(), secret.size()), secret);

    // All 0xFF bytes are not below n, which gives 0x6A80; k + 1 bytes give the length error
    // 0x6700.
    const Bytes tooBig(k, 0xFF);
    EXPECT_EQ(sw(extRsaPubOp(rpub, tooBig, static_cast<std::uint16_t>(k))), 0x6A80)
        << "not below n";
    EXPECT_EQ(sw(extRsaPriOp(bits, crt, tooBig)), 0x6A80);
    EXPECT_EQ(sw(rsaPriDecrypt(ref4, kExchange, tooBig, 0)), 0x6A80);
    EXPECT_EQ(sw(extRsaPubOp(rpub, Bytes(k + 1, 0), 0)), 0x6700);
  }
}

TEST_F(Rsa, PlainImportTakesOnlyAKeyThatHangsTogether) {
  const auto hostKey = rsaGenerate(2048);
  const Bytes blob = rsaPrivateBlob(hostKey.get());
  ASSERT_EQ(sw(importRsaKeyPairEx(ref4_, kSigning, blob)), 0x9000);
  EXPECT_EQ(data(exportPublicKey(ref4_, true)),
            cat({be32(2048), slice(rpubOf(hostKey.get()), 4, 260)}));
  const Bytes message = textBytes("imported signing key");
  EXPECT_TRUE(verifySha256Pkcs1(hostKey.get(), message,
                                data(rsaSignData(ref4_, sha256DigestInfo(message)))));

  // A 1024-bit key in the same record: values right-aligned behind zeros.
  const auto small = rsaGenerate(1024);
  const Bytes smallBlob = rsaPrivateBlob(small.get());
  EXPECT_EQ(slice(smallBlob, 4, 128), Bytes(128, 0));
  ASSERT_EQ(sw(importRsaKeyPairEx(ref4_, kExchange, smallBlob)), 0x9000);
  // Both slots are now filled: signing 2048 bits (0,0,8,0) and exchange 1024 bits (0,0,4,0).
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), (Bytes{1, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0}));

  const auto spoiled = [&](std::size_t offset) {
    Bytes b = blob;
    b[offset] ^= 0x01;
    return b;
  };
  Bytes wrongBits = blob;
  wrongBits[1] = 0x02;  // 512 + 1024 bits
  Bytes dirtyField = smallBlob;
  dirtyField[4] = 1;  // a byte in front of the 1024-bit modulus
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"coefficient changed", importRsaKeyPairEx(ref4_, kSigning, spoiled(1159)), 0x6A80},
      {"prime changed", importRsaKeyPairEx(ref4_, kSigning, spoiled(647)), 0x6A80},
      {"private exponent changed", importRsaKeyPairEx(ref4_, kSigning, spoiled(519)), 0x6A80},
      {"bit length 1536", importRsaKeyPairEx(ref4_, kSigning, wrongBits), 0x6A86},
      {"non-zero bytes in front of a value", importRsaKeyPairEx(ref4_, kExchange, dirtyField),
       0x6A80},
      {"record one byte short", importRsaKeyPairEx(ref4_, kSigning, slice(blob, 0, 1159)), 0x6700},
      {"key spec 2", importRsaKeyPairEx(ref4_, 2, blob), 0x6A86},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  // The signing key imported at the start still signs after all the refusals.
  EXPECT_TRUE(verifySha256Pkcs1(hostKey.get(), message,
                                data(rsaSignData(ref4_, sha256DigestInfo(message)))))
      << "a refused import leaves the key in place";
}

TEST_F(Rsa, WrappedImportUnwrapsWithTheSigningKeyIntoTheExchangeSlot) {
  // The signing pair's public key is what the host uses to wrap the symmetric key.
  const auto pub = data(genRsaKeyPair(ref4_, 2048));
  const auto signingKey = rsaPublicKey(slice(pub, 0, 256), slice(pub, 256, 4));
  const auto pair = rsaGenerate(1024);
  const Bytes der = privateKeyDer(pair.get());

  const Bytes symmetric = patterned(16, 0x42);
  const Bytes wrapped = *rsaOp(signingKey.get(), true, false, RSA_PKCS1_PADDING, symmetric);
  const Bytes enciphered = *opensslSm4(true, false, true, symmetric, {}, der);
  // Although the signing key unwraps it, the key pair lands in the exchange slot, as the export of
  // slot false shows.
  ASSERT_EQ(sw(importRsaKeyPair(ref4_, kSm4Ecb, wrapped, enciphered)), 0x9000);
  EXPECT_EQ(data(exportPublicKey(ref4_, false)),
            cat({be32(1024), slice(rpubOf(pair.get()), 4, 132)}));
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), (Bytes{1, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0}));
  const Bytes secret = textBytes("to the exchange key");
  const auto opened = data(rsaPriDecrypt(
      ref4_, kExchange, *rsaOp(pair.get(), true, false, RSA_PKCS1_PADDING, secret), 128));
  EXPECT_EQ(slice(opened, 128 - secret.size(), secret.size()), secret);

  Bytes badWrap = wrapped;
  // Flipping one bit inside the wrapped key spoils it.
  badWrap[5] ^= 0x40;
  const Bytes otherKey = patterned(16, 0x99);
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"wrapped key spoiled", importRsaKeyPair(ref4_, kSm4Ecb, badWrap, enciphered), 0x6A80},
      {"enciphered under another key",
       importRsaKeyPair(ref4_, kSm4Ecb,
                        *rsaOp(signingKey.get(), true, false, RSA_PKCS1_PADDING, otherKey),
                        enciphered),
       0x6A80},
      {"not whole blocks",
       importRsaKeyPair(ref4_, kSm4Ecb, wrapped, slice(enciphered, 0, enciphered.size() - 1)),
       0x6A80},
      {"SM1 without the stand-in", importRsaKeyPair(ref4_, kSm1Ecb, wrapped, enciphered), 0x6A86},
      {"SM4 CBC", importRsaKeyPair(ref4_, kSm4Cbc, wrapped, enciphered), 0x6A86},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  const Bytes empty = container("no keys");
  // A container with no signing pair cannot unwrap, so the import is refused with 0x6A82.
  EXPECT_EQ(sw(importRsaKeyPair(empty, kSm4Ecb, wrapped, enciphered)), 0x6A82) << "no signing key";

  // Block padding after the DER: a whole block when the DER fills its last
  // one, more than a block is not padding.
  PkeyPtr aligned;
  Bytes alignedDer;
  // Generates 1024-bit keys, up to 400 times, until the DER length is a multiple of 16.
  for (int tries = 0; tries < 400 && (alignedDer.empty() || alignedDer.size() % 16 != 0); ++tries) {
    aligned = rsaGenerate(1024);
    alignedDer = privateKeyDer(aligned.get());
  }
  ASSERT_EQ(alignedDer.size() % 16, 0u);
  // Appends tail bytes, each equal to tail, and enciphers the result under the same symmetric key.
  const auto withTail = [&](const Bytes& der, std::size_t tail) {
    return *opensslSm4(true, false, false, symmetric, {},
                       cat({der, Bytes(tail, static_cast<std::uint8_t>(tail))}));
  };
  // When the DER fills its last block, a whole block of 16s is taken as padding, no padding is
  // accepted too, and 32 bytes are refused.
  EXPECT_EQ(sw(importRsaKeyPair(ref4_, kSm4Ecb, wrapped, withTail(alignedDer, 16))), 0x9000);
  EXPECT_EQ(data(exportPublicKey(ref4_, false)),
            cat({be32(1024), slice(rpubOf(aligned.get()), 4, 132)}));
  EXPECT_EQ(sw(importRsaKeyPair(ref4_, kSm4Ecb, wrapped, withTail(alignedDer, 0))), 0x9000);
  EXPECT_EQ(sw(importRsaKeyPair(ref4_, kSm4Ecb, wrapped, withTail(alignedDer, 32))), 0x6A80);
}

TEST_F(Rsa, SessionKeysTravelWrappedBothWays) {
  ASSERT_EQ(sw(genRsaKeyPairEx(ref4_, kExchange, 1024)), 0x9000);
  const Bytes containerId = slice(ref4_, 2, 2);

  // Export: a fresh key wrapped for the host's public key.
  for (const unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const auto recipient = rsaGenerate(bits);
    // The answer is a 2-byte KeyID followed by the fresh key wrapped to the recipient's public
    // key.
    const auto answer = data(rsaExportSessionKey(ref4_, kSm4Ecb, rpubOf(recipient.get())));
    ASSERT_EQ(answer.size(), bits / 8 + 2);
    const auto key =
        rsaOp(recipient.get(), false, true, RSA_PKCS1_PADDING, slice(answer, 2, bits / 8));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 16u);
    // The card key named by the container reference plus KeyID must be the one the host unwrapped.
    expectCardKey(cat({ref4_, slice(answer, 0, 2)}), *key);
  }

  // Import: a key the host wrapped for the container's exchange key.
  const auto pub = data(exportPublicKey(ref4_, false));
  const auto exchangeKey = rsaPublicKey(slice(pub, 4, 128), slice(pub, 132, 4));
  const Bytes key = patterned(16, 0x70);
  const Bytes wrapped = *rsaOp(exchangeKey.get(), true, false, RSA_PKCS1_PADDING, key);
  // The host wraps a known key to the exchange key, and the card answers with a 2-byte KeyID for
  // it.
  const auto keyId = data(importSessionKey(ref4_, kSm4Cbc, 128, wrapped));
  ASSERT_EQ(keyId.size(), 2u);
  expectCardKey(cat({ref4_, keyId}), key);
  EXPECT_NE(data(importSessionKey(ref4_, kSm4Cbc, 128, wrapped)), keyId) << "a new KeyID per key";

  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"unknown algorithm", importSessionKey(ref4_, 0x00000404, 128, wrapped), 0x6A86},
      {"wrapped key of 8 bytes",
       importSessionKey(ref4_, kSm4Ecb, 128,
                        *rsaOp(exchangeKey.get(), true, false, RSA_PKCS1_PADDING, Bytes(8, 1))),
       0x6A80},
      {"length says 256", importSessionKey(ref4_, kSm4Ecb, 256, cat({wrapped, wrapped})), 0x6700},
      {"data shorter than the length",
       importSessionKey(ref4_, kSm4Ecb, 128, slice(wrapped, 0, 127)), 0x6700},
      {"export of an unknown algorithm",
       rsaExportSessionKey(ref4_, 0x00000404, rpubOf(rsaGenerate(1024).get())), 0x6A86},
      {"export to a 512-bit key",
       rsaExportSessionKey(ref4_, kSm4Ecb, cat({le32(512), Bytes(64, 0xC1), Bytes{0, 1, 0, 1}})),
       0x6A86},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(Rsa, PrivateKeyUseNeedsTheUserPin) {
  const auto pub = data(genRsaKeyPairEx(ref4_, kSigning, 1024));
  ASSERT_EQ(sw(genRsaKeyPairEx(ref4_, kExchange, 1024)), 0x9000);
  const auto exchangePub = data(exportPublicKey(ref4_, false));
  const auto exchangeKey = rsaPublicKey(slice(exchangePub, 4, 128), slice(exchangePub, 132, 4));
  const Bytes wrapped = *rsaOp(exchangeKey.get(), true, false, RSA_PKCS1_PADDING, Bytes(16, 5));
  const Bytes blob = rsaPrivateBlob(rsaGenerate(1024).get());
  // Reset forgets any verified PIN, so each guarded command below runs without verification.
  card_.reset();

  const struct {
    const char* what;
    Bytes apdu;
  } guarded[] = {
      {"sign", rsaSignData(ref4_, Bytes(35, 1))},
      {"raw private operation", rsaPriDecrypt(ref4_, kSigning, Bytes(10, 1), 128)},
      {"generate", genRsaKeyPair(ref4_, 1024)},
      {"generate Ex", genRsaKeyPairEx(ref4_, kExchange, 1024)},
      {"import Ex", importRsaKeyPairEx(ref4_, kSigning, blob)},
      {"wrapped import", importRsaKeyPair(ref4_, kSm4Ecb, wrapped, Bytes(16, 0))},
      {"session-key import", importSessionKey(ref4_, kSm4Ecb, 128, wrapped)},
  };
  for (const auto& c : guarded) {
    SCOPED_TRACE(c.what);
    // Each private-key command is refused with 0x6982 until the user PIN is verified.
    EXPECT_EQ(sw(c.apdu), 0x6982);
  }
  // Public-key work needs nothing.
  EXPECT_EQ(data(exportPublicKey(ref4_, true)), cat({be32(1024), pub}));
  EXPECT_EQ(sw(rsaExportSessionKey(ref4_, kSm4Ecb, rpubOf(exchangeKey.get()))), 0x9000);
  // Both slots still hold their 1024-bit keys, so none of the refused generate or import commands
  // changed anything.
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), (Bytes{1, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}))
      << "nothing changed without the PIN";

  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  EXPECT_EQ(sw(rsaSignData(ref4_, Bytes(35, 1))), 0x9000);
}

TEST_F(Rsa, MalformedCommandsAreRefused) {
  ASSERT_EQ(sw(genRsaKeyPair(ref4_, 1024)), 0x9000);
  // A made-up 1024-bit public key whose modulus is all 0xC5 bytes, used only where framing is
  // refused first.
  const Bytes rpub = cat({le32(1024), Bytes(128, 0xC5), Bytes{0, 1, 0, 1}});
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"generate 512 bits", genRsaKeyPair(ref4_, 512), 0x6A86},
      {"generate 4096 bits", genRsaKeyPairEx(ref4_, kSigning, 4096), 0x6A86},
      {"host pair of 1536 bits", ext4(0x80, 0x52, 0, 0, be16(1536), 0), 0x6A86},
      {"host pair, no length", ext4(0x80, 0x52, 0, 0, {}, 0), 0x6700},
      {"generate, bit length missing", ext4(0x80, 0x54, 0, 0, ref4_, 0), 0x6700},
      {"generate Ex, key spec 2", genRsaKeyPairEx(ref4_, 2, 1024), 0x6A86},
      {"generate Ex, P1 1", ext4(0x80, 0xF6, 1, 0, cat({ref4_, be16(1024)}), 0), 0x6A86},
      {"sign with P1 P2 00 00", ext4(0x80, 0x58, 0, 0, cat({ref4_, Bytes(20, 1)}), 0), 0x6A86},
      {"sign 118 bytes with a 1024-bit key", rsaSignData(ref4_, Bytes(118, 1)), 0x6700},
      {"sign nothing", rsaSignData(ref4_, {}), 0x6700},
      {"sign in an unknown container",
       rsaSignData(cat({idBytes(app_), Bytes{0x7E, 0x7E}}), Bytes(20, 1)), 0x6A94},
      {"sign in an unknown application", rsaSignData(Bytes{0x7E, 0x7E, 0, 1}, Bytes(20, 1)),
       0x6A88},
      {"verify with P1 P2 00 00", ext3(0x80, 0x5E, 0, 0, cat({rpub, le32(0), le32(0)})), 0x6A86},
      {"verify, signature length beyond the data",
       ext3(0x80, 0x5E, 2, 2, cat({rpub, le32(1), Bytes{1}, le32(129), Bytes(128, 1)})), 0x6700},
      {"public key of 1000 bits",
       extRsaPubOp(cat({le32(1000), Bytes(125, 1), Bytes{0, 1, 0, 1}}), Bytes(8, 1), 0), 0x6A86},
      {"raw private operation, exchange slot empty",
       rsaPriDecrypt(ref4_, kExchange, Bytes(8, 1), 0), 0x6A82},
      {"raw private operation longer than the modulus",
       rsaPriDecrypt(ref4_, kSigning, Bytes(129, 0), 0), 0x6700},
      {"CRT values cut short", ext4(0x80, 0x62, 0, 0, cat({le32(1024), Bytes(300, 1)}), 0), 0x6700},
      {"public key export, P1 2", ext4(0x80, 0x88, 2, 0, ref4_, 0), 0x6A86},
      {"public key export, trailing bytes", ext4(0x80, 0x88, 0, 0, cat({ref4_, Bytes{0}}), 0),
       0x6700},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(Rsa, AContainerHoldsKeysOfOneAlgorithm) {
  ASSERT_EQ(sw(genRsaKeyPair(ref4_, 1024)), 0x9000);
  // The container already holds an RSA key, so an ECC exchange key is refused with 0x6985.
  EXPECT_EQ(sw(genEccKeyPairEx(ref4_, kExchange)), 0x6985);
  // Replacing the only key switches the container to algorithm 2 with a 256-bit signing slot, as
  // the next line shows.
  EXPECT_EQ(sw(genEccKeyPair(ref4_)), 0x9000) << "replacing the only key may change the algorithm";
  EXPECT_EQ(data(getContainerInfo(app_, "keys")), (Bytes{2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Now the container is an ECC one, so an RSA exchange key is refused in turn.
  EXPECT_EQ(sw(genRsaKeyPairEx(ref4_, kExchange, 1024)), 0x6985);
}

}  // namespace
}  // namespace tokensim::test
