// The SM2 exports against emulated tokens, every result cross-checked with
// OpenSSL: signatures of a Z-value digest verify there, ciphertexts travel
// both ways through OpenSSL's DER form, imported pairs (plain and
// enveloped) decipher as the keys they were made from, session keys made
// for a public key unwrap on the host and encipher as that key.
#include "host_crypto.h"
#include "sm2_host.h"
#include "token_session.h"

#include <openssl/rand.h>

#include <cstring>

namespace skftest {
namespace {

namespace h = skftest::sm2;

// Each test gets an application opened with the user PIN verified and an empty container named
// SM2_1; TearDown closes only what SetUp managed to open.
class EccTest : public TokenSession {
 protected:
  void SetUp() override {
    TokenSession::SetUp();
    // Stops if the token session failed, since CreateApp needs it.
    if (HasFatalFailure()) return;
    app_ = CreateApp();
    ASSERT_NE(app_, nullptr);
    ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
    ASSERT_EQ(SKF_CreateContainer(app_, const_cast<char*>("SM2_1"), &container_), SAR_OK);
  }
  void TearDown() override {
    if (container_ != nullptr) {
      EXPECT_EQ(SKF_CloseContainer(container_), SAR_OK);
    }
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    TokenSession::TearDown();
  }
  // The container's public key of that pair, as SKF_ExportPublicKey gives it.
  ECCPUBLICKEYBLOB Exported(BOOL signing) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    ULONG len = static_cast<ULONG>(sizeof blob);
    EXPECT_EQ(SKF_ExportPublicKey(container_, signing, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
    EXPECT_EQ(len, 132u);
    return blob;
  }
  // SM2 ciphertext of `plain` by OpenSSL, as a record of `recordSize` bytes.
  static Bytes HostCipher(EVP_PKEY* key, const Bytes& plain, std::size_t recordSize) {
    // A recordSize of 0 gives a record of exactly 164 + CipherLen bytes, as
    // ImportedPlainPairDeciphersInTheContainer asserts.
    return h::CipherRecord(h::Encrypt(key, plain), recordSize);
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
};

// Compares the whole blob, padding included, so zero left halves count too.
bool SameKey(const ECCPUBLICKEYBLOB& a, const ECCPUBLICKEYBLOB& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(EccTest, SignatureOfAZDigestVerifiesInOpenSslAndOnTheCard) {
  ECCPUBLICKEYBLOB generated{};
  ASSERT_EQ(SKF_GenECCKeyPair(container_, 0, &generated), SAR_OK);  // ulAlgId is not read
  EXPECT_EQ(generated.BitLen, 256u);
  ECCPUBLICKEYBLOB exported = Exported(TRUE);
  EXPECT_TRUE(SameKey(exported, generated));

  const Bytes message = Pattern(300, 3);
  // The digest e of the message under the default ID; the card signs e, not the message.
  const Bytes e = h::SignedDigest(exported, h::kDefaultId, message);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(container_, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
  // The 32-byte values sit in the right halves, so the left halves stay zero.
  EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0));

  const h::Pkey key = h::KeyOf(exported);
  ASSERT_TRUE(key);
  EXPECT_TRUE(h::VerifyMessage(key.get(), h::kDefaultId, message, sig));
  // The same signature with another ID must fail, so it is bound to the Z-value of the default ID.
  EXPECT_FALSE(h::VerifyMessage(key.get(), "1234567812345679", message, sig));
  EXPECT_TRUE(h::VerifyDigest(key.get(), e, sig));
  EXPECT_EQ(SKF_ECCVerify(dev_, &exported, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(dev_, &exported, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);

  // Flips one bit in the value part of r and the last byte of s, restoring each so every pass
  // tests one change; the card verify and the external verify each must refuse.
  for (BYTE* bit : {&sig.r[40], &sig.s[63]}) {
    *bit ^= 0x01;
    EXPECT_FALSE(h::VerifyDigest(key.get(), e, sig));
    EXPECT_NE(SKF_ECCVerify(dev_, &exported, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &exported, const_cast<BYTE*>(e.data()), 32, &sig), SAR_FAIL);
    *bit ^= 0x01;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("[SKF_ECCSignData begin.]"), std::string::npos);
  EXPECT_NE(log.find("[Kiv_ECCSignData end.]"), std::string::npos);
  // The card's refusal of a bad signature is logged with its status word 0x6988.
  EXPECT_NE(log.find("[COS_ECCVerify.][0x6988]"), std::string::npos);
}

TEST_F(EccTest, SoftwareSignatureWithAHostKey) {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  ASSERT_EQ(SKF_GenExtECCKey(dev_, SGD_SM2_1, &pub, &pri), SAR_OK);
  EXPECT_EQ(pri.BitLen, 256u);
  const ECCPUBLICKEYBLOB derived = h::PublicOfPrivate(pri);
  // Derives the public key from the private blob on the host, proving the generated blobs are one
  // pair.
  EXPECT_TRUE(SameKey(derived, pub));  // the pair belongs together

  const Bytes e = h::SignedDigest(pub, h::kDefaultId, Pattern(20, 9));
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ExtECCSign(dev_, &pri, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
  const h::Pkey key = h::KeyOf(pub);
  EXPECT_TRUE(h::VerifyDigest(key.get(), e, sig));
  EXPECT_EQ(SKF_ECCVerify(dev_, &pub, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);

  ECCPRIVATEKEYBLOB zero{};
  zero.BitLen = 256;
  // A private key of all zeros is refused.
  EXPECT_EQ(SKF_ExtECCSign(dev_, &zero, const_cast<BYTE*>(e.data()), 32, &sig), SAR_INVALIDPARAMERR);
  OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(EccTest, CiphertextsTravelBothWaysThroughOpenSsl) {
  const h::Pkey host = h::Generate();
  ASSERT_TRUE(host);
  ECCPUBLICKEYBLOB pub = h::PublicBlobOf(host.get());
  ECCPRIVATEKEYBLOB pri = h::PrivateBlobOf(host.get());

  // The card enciphers; OpenSSL deciphers. The record holds exactly
  // 164 + 16 bytes.
  const Bytes plain = Pattern(16, 1);
  // Sized exactly 164 + 16, so a write past CipherLen would overrun.
  Bytes record(164 + plain.size(), 0);
  ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(plain.data()), 16,
                              reinterpret_cast<ECCCIPHERBLOB*>(record.data())),
            SAR_OK);
  EXPECT_EQ(reinterpret_cast<ECCCIPHERBLOB*>(record.data())->CipherLen, 16u);
  // CipherDer turns the record into OpenSSL's DER form for host decryption.
  EXPECT_EQ(h::Decrypt(host.get(), h::CipherDer(record.data())), plain);

  // OpenSSL enciphers; the card deciphers with the caller's key.
  const Bytes longer = Pattern(100, 5);
  Bytes fromHost = HostCipher(host.get(), longer, 0);
  Bytes out(200, 0xEE);
  ULONG outLen = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &pri, reinterpret_cast<ECCCIPHERBLOB*>(fromHost.data()),
                              out.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(outLen, 100u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), longer);
  // Only the 100 plain bytes are written; byte 100 keeps its 0xEE.
  EXPECT_EQ(out[100], 0xEE);

  // A tampered C3 is the card's refusal, and nothing is written.
  fromHost[140] ^= 0x01;
  Bytes untouched(200, 0xEE);
  EXPECT_NE(SKF_ExtECCDecrypt(dev_, &pri, reinterpret_cast<ECCCIPHERBLOB*>(fromHost.data()),
                              untouched.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(untouched, Bytes(200, 0xEE));
  OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(EccTest, ImportedPlainPairDeciphersInTheContainer) {
  const h::Pkey host = h::Generate();
  const ECCPUBLICKEYBLOB pub = h::PublicBlobOf(host.get());
  ECCPRIVATEKEYBLOB pri = h::PrivateBlobOf(host.get());
  // Key spec 0 puts the pair in the exchange slot, which Exported(FALSE) reads back.
  ASSERT_EQ(SKF_ImportECCKeyPairEx(container_, 0, pub, pri), SAR_OK);  // the exchange pair
  EXPECT_TRUE(SameKey(Exported(FALSE), pub));

  // The full 676-byte form, as callers hand it over.
  const Bytes plain = Pattern(48, 11);
  Bytes record = HostCipher(host.get(), plain, 676);
  Bytes out(512, 0xEE);
  ULONG outLen = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_IntECCDecrypt(container_, 0, reinterpret_cast<ECCCIPHERBLOB*>(record.data()),
                              out.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(outLen, 48u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), plain);

  // A record of only 164 + CipherLen bytes works too.
  record = HostCipher(host.get(), plain, 0);
  ASSERT_EQ(record.size(), 164u + 48u);
  ASSERT_EQ(SKF_IntECCDecrypt(container_, 0, reinterpret_cast<ECCCIPHERBLOB*>(record.data()),
                              out.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), plain);

  // The signing slot holds no key.
  EXPECT_NE(SKF_IntECCDecrypt(container_, 1, reinterpret_cast<ECCCIPHERBLOB*>(record.data()),
                              out.data(), &outLen),
            SAR_OK);
  OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(EccTest, EnvelopedPairImportsUnderTheSigningKey) {
  ECCPUBLICKEYBLOB signing{};
  // The signing pair is made first because the envelope's symmetric key is enciphered for it.
  ASSERT_EQ(SKF_GenECCKeyPairEx(container_, 0, 1, &signing), SAR_OK);
  const h::Pkey signingKey = h::KeyOf(signing);

  // The exchange pair, its private key under a random SM4 key, that key
  // enciphered for the container's signing key.
  const h::Pkey exchange = h::Generate();
  const ECCPUBLICKEYBLOB exchangePub = h::PublicBlobOf(exchange.get());
  ECCPRIVATEKEYBLOB exchangePri = h::PrivateBlobOf(exchange.get());
  Key16 symmetric{};
  ASSERT_EQ(RAND_bytes(symmetric.data(), 16), 1);
  // Only the right 32 bytes of the private key field hold the key, so only they are enciphered
  // with SM4.
  const Bytes enciphered =
      Sm4(true, symmetric, {}, false, Bytes(exchangePri.PrivateKey + 32, exchangePri.PrivateKey + 64));
  const Bytes wrapped =
      HostCipher(signingKey.get(), Bytes(symmetric.begin(), symmetric.end()), 0);

  // 208 bytes of fixed fields (12 + 64 + 132) come before the cipher blob, which takes the wrapped
  // key's real size.
  Bytes envelope(208 + wrapped.size(), 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // Enciphered key in the right half of the 64-byte field, matching the private blob layout.
  std::memcpy(env->cbEncryptedPriKey + 32, enciphered.data(), 32);
  env->PubKey = exchangePub;
  std::memcpy(envelope.data() + 208, wrapped.data(), wrapped.size());
  ASSERT_EQ(SKF_ImportECCKeyPair(container_, env), SAR_OK);
  EXPECT_TRUE(SameKey(Exported(FALSE), exchangePub));
  // Importing the exchange pair leaves the signing key as it was.
  EXPECT_TRUE(SameKey(Exported(TRUE), signing));

  const Bytes plain = Pattern(32, 2);
  Bytes record = HostCipher(exchange.get(), plain, 676);
  Bytes out(512);
  ULONG outLen = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_IntECCDecrypt(container_, 0, reinterpret_cast<ECCCIPHERBLOB*>(record.data()),
                              out.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), plain);
  OPENSSL_cleanse(&exchangePri, sizeof exchangePri);
  OPENSSL_cleanse(symmetric.data(), symmetric.size());
}

TEST_F(EccTest, ExportedSessionKeyUnwrapsOnTheHostAndEnciphersAsThatKey) {
  const h::Pkey host = h::Generate();
  ECCPUBLICKEYBLOB pub = h::PublicBlobOf(host.get());
  Bytes record(676, 0);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(container_, SGD_SM4_ECB, &pub,
                                    reinterpret_cast<ECCCIPHERBLOB*>(record.data()), &key),
            SAR_OK);
  ASSERT_NE(key, nullptr);
  // The record must unwrap on the host to a 16-byte key.
  const Bytes unwrapped = h::Decrypt(host.get(), h::CipherDer(record.data()));
  ASSERT_EQ(unwrapped.size(), 16u);
  Key16 k{};
  std::copy(unwrapped.begin(), unwrapped.end(), k.begin());

  const Bytes plain = Pattern(32, 4);
  Bytes out(32);
  ULONG outLen = 32;
  ASSERT_EQ(SKF_EncryptInit(key, BLOCKCIPHERPARAM{}), SAR_OK);
  ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 32, out.data(), &outLen), SAR_OK);
  // Enciphering through the handle must equal host SM4 under the unwrapped key, proving the handle
  // holds that key.
  EXPECT_EQ(out, Sm4(true, k, {}, false, plain));
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
}

TEST_F(EccTest, PublicKeyExportForms) {
  ECCPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenECCKeyPairEx(container_, 0, 1, &signing), SAR_OK);

  // The vendor form answers the length without the card.
  StartTrace();
  ULONG len = 0;
  // The vendor form answers 268 with no command; the standard form below sends one 0x88 command.
  ASSERT_EQ(SKF_ExportPublicKeyEx(container_, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 268u);
  EXPECT_TRUE(Sent().empty());
  // The standard form asks the card and reports the key's own size.
  ASSERT_EQ(SKF_ExportPublicKey(container_, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 132u);
  EXPECT_EQ(Instructions(Sent()), (std::vector<std::uint8_t>{0x88}));

  Bytes blob(268, 0xEE);
  ASSERT_EQ(SKF_ExportPublicKeyEx(container_, TRUE, blob.data(), &len), SAR_OK);
  EXPECT_EQ(len, 132u);
  EXPECT_EQ(std::memcmp(blob.data(), &signing, 132), 0);
  // Only 132 bytes are written; byte 132 keeps its 0xEE.
  EXPECT_EQ(blob[132], 0xEE);

  // No exchange key yet: the card refuses.
  EXPECT_NE(SKF_ExportPublicKey(container_, FALSE, blob.data(), &len), SAR_OK);
}

TEST_F(EccTest, PrivateKeyOperationsNeedTheUserPin) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &pub), SAR_OK);
  // Drops the verified user PIN, so both the signing and the generating command must be refused.
  ClearSecureState("VELK_APP");
  const Bytes e = Pattern(32, 1);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(container_, const_cast<BYTE*>(e.data()), 32, &sig),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(EccTest, NullHandlesAndArgumentsSendNothing) {
  // Every call below must fail on its arguments, so no command may be recorded.
  StartTrace();
  ECCPUBLICKEYBLOB pub{};
  ECCSIGNATUREBLOB sig{};
  Bytes e(32, 1);
  EXPECT_EQ(SKF_GenECCKeyPair(nullptr, 0, &pub), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ECCSignData(nullptr, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ECCVerify(nullptr, &pub, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GenerateKeyWithECC(nullptr, &pub, &pub, e.data(), 1, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ECCSignData(container_, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCVerify(dev_, nullptr, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCEncrypt(dev_, &pub, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(container_, e.data(), 509, &sig), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
  // A null container is named in the log.
  EXPECT_NE(Log().find("[SKF_ECCSignData. hContainer == NULL]"), std::string::npos);
}

}  // namespace
}  // namespace skftest
