/*
 * Tests COpenSSLKey against the openssl command-line tool. It covers symmetric key generation,
 * symmetric encryption both ways with openssl enc, key-length and padding errors, public-key
 * encryption to certificate keys opened by pkeyutl, private keys in the key manager's DER forms
 * opening OpenSSL ciphertexts, and state and argument errors. The suite builds one tool folder
 * holding two RSA certificates and one SM2 certificate, shared by all tests through cli_. Every
 * encrypt and decrypt runs through TwoCall.
 */
#include "foundation/crypto/openssl_key.h"
#include "foundation/testkit/openssl_run.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

using testkit::Hex;
using testkit::MakeRsaCertificate;
using testkit::MakeSm2Certificate;
using testkit::OpenSslTool;

// RAND_bytes output is not checked; the tests only need inputs that differ between runs.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// Runs both calls of the two-call convention; the first must ask for
// `asked` bytes (when not 0).
KeyManagerResult TwoCall(COpenSSLKey& key, bool enc, std::span<const uint8_t> in, std::vector<uint8_t>& out,
                         uint32_t asked = 0) {
  uint32_t len = 0;
  KeyManagerResult res = enc ? key.encrypt(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len)
                             : key.decrypt(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
  if (res != KMR_SUCCESS) return res;
  if (asked != 0) {
    EXPECT_EQ(len, asked);
  }
  // The buffer is filled with 0xEE so that bytes the second call leaves alone stay visible.
  out.assign(len, 0xEE);
  res = enc ? key.encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len)
            : key.decrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
  // The second call reports the real length, which can be shorter than the first call's estimate,
  // for example after padding is removed.
  if (res == KMR_SUCCESS) out.resize(len);
  return res;
}

class OpenSSLKeyTest : public ::testing::Test {
 protected:
  // The certificates and keys are made once for the whole suite, since key generation by the tool
  // is slow; a failure here stops every test in the suite.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpenSslTool>();
    ASSERT_TRUE(cli_->ok());
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa1024", 1024));
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa2048", 2048));
    ASSERT_TRUE(MakeSm2Certificate(*cli_, "sm2"));
  }
  static void TearDownTestSuite() { cli_.reset(); }

  static std::unique_ptr<OpenSslTool> cli_;
};
std::unique_ptr<OpenSslTool> OpenSSLKeyTest::cli_;

TEST_F(OpenSSLKeyTest, GenerateSymmetricKeys) {
  struct Row {
    uint32_t alg;
    uint32_t len;
  };
  const Row rows[] = {{SYM_DES_CBC, 8},     {SYM_DES_ECB, 8},     {SYM_3DES_CBC, 24},    {SYM_3DES_ECB, 24},
                      {SYM_AES128_CBC, 16}, {SYM_AES128_ECB, 16}, {SYM_AES192_CBC, 24},  {SYM_AES192_ECB, 24},
                      {SYM_AES256_CBC, 32}, {SYM_AES256_ECB, 32}, {SYM_SM4_ECB, 16},     {SYM_SM4_CBC, 16}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.alg);
    uint32_t len = 0;
    ASSERT_EQ(COpenSSLKey::generateSymmKey(r.alg, nullptr, &len), KMR_SUCCESS);
    EXPECT_EQ(len, r.len);
    std::vector<uint8_t> a(len), b(len);
    ASSERT_EQ(COpenSSLKey::generateSymmKey(r.alg, a.data(), &len), KMR_SUCCESS);
    ASSERT_EQ(COpenSSLKey::generateSymmKey(r.alg, b.data(), &len), KMR_SUCCESS);
    // Two generated keys must differ, which shows fresh randomness on each call.
    EXPECT_NE(a, b);
    // A buffer one byte shorter than the key length is refused.
    len = r.len - 1;
    EXPECT_EQ(COpenSSLKey::generateSymmKey(r.alg, a.data(), &len), KMR_BUFFER_TOO_SMALL);
  }
  uint32_t len = 0;
  // The SM1 ids are token-only and cannot be generated in software, and zero and a combined value
  // are not algorithms.
  for (uint32_t bad : {uint32_t{SYM_SM1_ECB}, uint32_t{SYM_SM1_CBC}, 0u, 0x8u | 0x4u}) {
    EXPECT_EQ(COpenSSLKey::generateSymmKey(bad, nullptr, &len), KMR_BAD_ARGUMENT) << bad;
  }
  EXPECT_EQ(COpenSSLKey::generateSymmKey(SYM_3DES_CBC, nullptr, nullptr), KMR_BAD_ARGUMENT);
}

// Every symmetric algorithm in both directions against "openssl enc" with
// the same key and a zero IV.
TEST_F(OpenSSLKeyTest, SymmetricAgainstOpenSslEnc) {
  struct Row {
    uint32_t alg;
    const char* enc;
    bool legacy;
  };
  const Row rows[] = {
      {SYM_DES_CBC, "-des-cbc", true},        {SYM_DES_ECB, "-des-ecb", true},
      {SYM_3DES_CBC, "-des-ede3-cbc", false}, {SYM_3DES_ECB, "-des-ede3", false},
      {SYM_AES128_CBC, "-aes-128-cbc", false}, {SYM_AES128_ECB, "-aes-128-ecb", false},
      {SYM_AES192_CBC, "-aes-192-cbc", false}, {SYM_AES192_ECB, "-aes-192-ecb", false},
      {SYM_AES256_CBC, "-aes-256-cbc", false}, {SYM_AES256_ECB, "-aes-256-ecb", false},
      {SYM_SM4_ECB, "-sm4-ecb", false},       {SYM_SM4_CBC, "-sm4-cbc", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.enc);
    uint32_t keyLen = 0;
    ASSERT_EQ(COpenSSLKey::generateSymmKey(r.alg, nullptr, &keyLen), KMR_SUCCESS);
    std::vector<uint8_t> keyBytes(keyLen);
    ASSERT_EQ(COpenSSLKey::generateSymmKey(r.alg, keyBytes.data(), &keyLen), KMR_SUCCESS);
    COpenSSLKey key;
    ASSERT_EQ(key.importKey(r.alg, KEY_TYPE_SYMMETRIC, keyBytes.data(), keyLen), KMR_SUCCESS);

    // The IV is 32 hex zeros; the key is the same hex string the code under test was given.
    std::vector<std::string> base{"enc", r.enc, "-K", Hex(keyBytes), "-iv", std::string(32, '0')};
    // "-des-ede3" is ECB although its name lacks "ecb". Resizing to four drops "-iv" and its
    // value.
    if (std::string(r.enc).find("ecb") != std::string::npos || std::string(r.enc) == "-des-ede3") {
      base.resize(4);  // ECB takes no IV
    }
    // The default provider is named again because loading legacy alone would leave the other
    // algorithms unavailable.
    if (r.legacy) base.insert(base.end(), {"-provider", "legacy", "-provider", "default"});

    // Ours encrypts, OpenSSL decrypts.
    const std::vector<uint8_t> plain = Random(37);
    std::vector<uint8_t> cipher;
    // The length asked for is the input plus the key length: 37 plus 8, 16, 24 or 32 here.
    ASSERT_EQ(TwoCall(key, true, plain, cipher, 37 + keyLen), KMR_SUCCESS);
    cli_->Write("sym.enc", cipher);
    std::vector<std::string> dec = base;
    dec.insert(dec.end(), {"-d", "-in", "sym.enc", "-out", "sym.dec"});
    ASSERT_TRUE(cli_->Run(dec));
    EXPECT_EQ(cli_->Read("sym.dec"), plain);

    // OpenSSL encrypts, ours decrypts.
    const std::vector<uint8_t> plain2 = Random(64);
    cli_->Write("sym.in", plain2);
    std::vector<std::string> enc = base;
    enc.insert(enc.end(), {"-e", "-in", "sym.in", "-out", "sym.out"});
    ASSERT_TRUE(cli_->Run(enc));
    const std::vector<uint8_t> theirs = cli_->Read("sym.out");
    std::vector<uint8_t> back;
    // For decryption, the first call asks for the ciphertext's full length.
    ASSERT_EQ(TwoCall(key, false, theirs, back, static_cast<uint32_t>(theirs.size())), KMR_SUCCESS);
    EXPECT_EQ(back, plain2);
  }
}

TEST_F(OpenSSLKeyTest, TripleDesLengthsAndBadBlocks) {
  const std::vector<uint8_t> keyBytes = Random(24);
  COpenSSLKey key;
  ASSERT_EQ(key.importKey(SYM_3DES_CBC, KEY_TYPE_SYMMETRIC, keyBytes.data(), 24), KMR_SUCCESS);
  const std::vector<uint8_t> plain = Random(20);
  std::vector<uint8_t> cipher;
  // Twenty plaintext bytes pad to 24 in 8-byte blocks, while the first call asks for 20 plus the
  // 24-byte key length, 44.
  ASSERT_EQ(TwoCall(key, true, plain, cipher, 44), KMR_SUCCESS);
  EXPECT_EQ(cipher.size(), 24u);

  // A short buffer is refused and nothing is produced.
  uint32_t len = 43;
  std::vector<uint8_t> small(43);
  EXPECT_EQ(key.encrypt(plain.data(), 20, small.data(), &len), KMR_BUFFER_TOO_SMALL);

  // A final block whose padding byte is 0, made without padding by OpenSSL,
  // and a ciphertext that is not whole blocks.
  cli_->Write("zero.in", std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(cli_->Run({"enc", "-des-ede3-cbc", "-K", Hex(keyBytes), "-iv", std::string(16, '0'), "-nopad", "-in",
                         "zero.in", "-out", "zero.out"}));
  std::vector<uint8_t> out;
  EXPECT_EQ(TwoCall(key, false, cli_->Read("zero.out"), out), KMR_FAILED);
  // Dropping one byte leaves 23, which is not a whole number of blocks.
  std::vector<uint8_t> ragged = cipher;
  ragged.pop_back();
  EXPECT_EQ(TwoCall(key, false, ragged, out), KMR_FAILED);
}

TEST_F(OpenSSLKeyTest, KeyOfTheWrongLengthIsRefused) {
  struct Row {
    uint32_t alg;
    size_t len;
  };
  const Row rows[] = {{SYM_3DES_CBC, 8}, {SYM_3DES_ECB, 16}, {SYM_AES256_CBC, 16}, {SYM_AES128_ECB, 32},
                      {SYM_DES_CBC, 24}, {SYM_SM4_CBC, 15}};
  // importKey accepts any length; the mismatch with the algorithm's key size shows only when
  // encrypting or decrypting, as KMR_LENGTH_OUT_OF_RANGE both ways.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.alg);
    const std::vector<uint8_t> keyBytes = Random(r.len);
    COpenSSLKey key;
    ASSERT_EQ(key.importKey(r.alg, KEY_TYPE_SYMMETRIC, keyBytes.data(), static_cast<uint32_t>(r.len)), KMR_SUCCESS);
    std::vector<uint8_t> out;
    EXPECT_EQ(TwoCall(key, true, Random(16), out), KMR_LENGTH_OUT_OF_RANGE);
    EXPECT_EQ(TwoCall(key, false, Random(16), out), KMR_LENGTH_OUT_OF_RANGE);
  }
}

TEST_F(OpenSSLKeyTest, PublicKeyEncryptionOpenedByOpenSsl) {
  struct Row {
    const char* name;
    uint32_t alg;
    size_t cipherLen;  // 0: SM2, checked by decryption only
  };
  const Row rows[] = {{"rsa1024", KEY_ALG_RSA, 128}, {"rsa2048", KEY_ALG_RSA, 256}, {"sm2", KEY_ALG_SM2, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> cert = cli_->Read(std::string(r.name) + ".der");
    COpenSSLKey key;
    ASSERT_EQ(key.importKeyFromCert(KEY_TYPE_PUBLIC, cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
    EXPECT_EQ(key.algorithm(), r.alg);
    const std::vector<uint8_t> plain = Random(24);
    std::vector<uint8_t> cipher;
    // Public-key encryption asks for the input length plus 256.
    ASSERT_EQ(TwoCall(key, true, plain, cipher, 24 + 256), KMR_SUCCESS);
    if (r.cipherLen != 0) {
      // An RSA ciphertext is as long as the modulus: 128 bytes for 1024 bits, 256 bytes for 2048
      // bits.
      EXPECT_EQ(cipher.size(), r.cipherLen);
    } else {
      EXPECT_EQ(cipher[0], 0x30);  // SM2: the DER form
    }
    cli_->Write("pk.enc", cipher);
    // The tool opens the ciphertext with the PEM private key made beside the certificate.
    ASSERT_TRUE(cli_->Run({"pkeyutl", "-decrypt", "-inkey", std::string(r.name) + ".key", "-in", "pk.enc", "-out",
                           "pk.dec"}));
    EXPECT_EQ(cli_->Read("pk.dec"), plain);
  }
}

// Private keys in the key manager's forms (PKCS#1 RSAPrivateKey DER,
// ECPrivateKey DER) open what OpenSSL encrypted to the certificate.
TEST_F(OpenSSLKeyTest, PrivateKeyDecryptsOpenSslCiphertext) {
  struct Row {
    const char* name;
    uint32_t alg;
    std::vector<std::string> exportDer;
  };
  // "-traditional" makes the tool write PKCS#1 RSAPrivateKey rather than PKCS#8; "ec" writes
  // ECPrivateKey.
  const Row rows[] = {
      {"rsa2048", KEY_ALG_RSA, {"rsa", "-in", "rsa2048.key", "-traditional", "-outform", "DER", "-out", "priv.der"}},
      {"sm2", KEY_ALG_SM2, {"ec", "-in", "sm2.key", "-outform", "DER", "-out", "priv.der"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(cli_->Run(r.exportDer));
    ASSERT_TRUE(cli_->Run({"x509", "-inform", "DER", "-in", std::string(r.name) + ".der", "-pubkey", "-noout", "-out",
                           "pub.pem"}));
    const std::vector<uint8_t> plain = Random(32);
    cli_->Write("plain.bin", plain);
    // pkeyutl encrypts with OpenSSL's defaults for the key type.
    ASSERT_TRUE(cli_->Run({"pkeyutl", "-encrypt", "-pubin", "-inkey", "pub.pem", "-in", "plain.bin", "-out", "c.bin"}));
    const std::vector<uint8_t> priv = cli_->Read("priv.der");
    COpenSSLKey key;
    ASSERT_EQ(key.importKey(r.alg, KEY_TYPE_PRIVATE, priv.data(), static_cast<uint32_t>(priv.size())), KMR_SUCCESS);
    std::vector<uint8_t> back;
    const std::vector<uint8_t> cipher = cli_->Read("c.bin");
    ASSERT_EQ(TwoCall(key, false, cipher, back, static_cast<uint32_t>(cipher.size())), KMR_SUCCESS);
    EXPECT_EQ(back, plain);
    // A damaged ciphertext fails.
    std::vector<uint8_t> bad = cipher;
    // Flipping one bit in the middle breaks the padding check for RSA and the integrity check for
    // SM2 alike.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_EQ(TwoCall(key, false, bad, back), KMR_FAILED);
  }
}

TEST_F(OpenSSLKeyTest, StateAndArgumentErrors) {
  COpenSSLKey key;
  const uint8_t data[16] = {};
  uint32_t len = 0;
  EXPECT_EQ(key.encrypt(data, 16, nullptr, &len), KMR_MISSING_STATE);  // no key
  // With no key bytes, importKey reports KMR_MISSING_STATE rather than KMR_BAD_ARGUMENT.
  EXPECT_EQ(key.importKey(SYM_AES128_CBC, KEY_TYPE_SYMMETRIC, nullptr, 16), KMR_MISSING_STATE);
  EXPECT_EQ(key.importKey(SYM_AES128_CBC, KEY_TYPE_SYMMETRIC, data, 0), KMR_MISSING_STATE);
  ASSERT_EQ(key.importKey(SYM_AES128_CBC, KEY_TYPE_SYMMETRIC, data, 16), KMR_SUCCESS);
  EXPECT_EQ(key.encrypt(nullptr, 16, nullptr, &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(key.encrypt(data, 0, nullptr, &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(key.encrypt(data, 16, nullptr, nullptr), KMR_BAD_ARGUMENT);

  // A symmetric algorithm that is not offered, and a key pair algorithm
  // that is neither RSA nor SM2.
  ASSERT_EQ(key.importKey(SYM_SM1_ECB, KEY_TYPE_SYMMETRIC, data, 16), KMR_SUCCESS);
  uint8_t out[16 + 256];
  len = sizeof out;
  // SM1 is token-only, so encryption with it is refused once a full-sized buffer is given.
  EXPECT_EQ(key.encrypt(data, 16, out, &len), KMR_BAD_ARGUMENT);
  ASSERT_EQ(key.importKey(SYM_AES128_CBC, KEY_TYPE_PUBLIC, data, 16), KMR_SUCCESS);
  // A public key type with a symmetric algorithm, or an unknown key type, leaves nothing to
  // encrypt with.
  EXPECT_EQ(key.encrypt(data, 16, nullptr, &len), KMR_MISSING_STATE);
  ASSERT_EQ(key.importKey(KEY_ALG_RSA, 7, data, 16), KMR_SUCCESS);
  EXPECT_EQ(key.encrypt(data, 16, nullptr, &len), KMR_MISSING_STATE);
  // Bytes that are no RSA key.
  ASSERT_EQ(key.importKey(KEY_ALG_RSA, KEY_TYPE_PUBLIC, data, 16), KMR_SUCCESS);
  len = sizeof out;
  // Sixteen zero bytes do not parse as an RSA key, so the failure shows only at encryption.
  EXPECT_EQ(key.encrypt(data, 16, out, &len), KMR_FAILED);

  const std::vector<uint8_t> cert = cli_->Read("sm2.der");
  EXPECT_EQ(key.importKeyFromCert(KEY_TYPE_PRIVATE, cert.data(), static_cast<uint32_t>(cert.size())),
            KMR_MISSING_STATE);
  EXPECT_EQ(key.importKeyFromCert(KEY_TYPE_PUBLIC, nullptr, 10), KMR_MISSING_STATE);
  EXPECT_EQ(key.importKeyFromCert(KEY_TYPE_PUBLIC, data, 16), KMR_FAILED);
  ASSERT_EQ(key.importKeyFromCert(KEY_TYPE_PUBLIC, cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
  // The SM2 key from the certificate is kept as the 65-byte uncompressed point, whose first byte
  // is 0x04.
  EXPECT_EQ(key.keyBytes().size(), 65u);
  EXPECT_EQ(key.keyBytes()[0], 0x04);
}

}  // namespace
}  // namespace tessmoor
