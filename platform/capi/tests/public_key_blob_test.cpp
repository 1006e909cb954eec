// PUBLICKEYBLOB <-> SubjectPublicKeyInfo against keys OpenSSL made.
#include "public_key_blob.h"

#include "velk/openssl_owner.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace {

using velk::capi::Bytes;
using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// Calls i2d_PUBKEY once with a null output to learn the DER length, then again to encode into a
// buffer of exactly that size; the second call advances p.
Bytes Der(const EVP_PKEY* key) {
  Bytes der(static_cast<std::size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* p = der.data();
  i2d_PUBKEY(key, &p);
  return der;
}

// Reads a little-endian 32-bit value starting at `at`. The top byte is widened to std::uint32_t
// before its 24-bit shift.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(PublicKeyBlobTest, RsaRoundTripAndLayout) {
  for (const unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const PkeyPtr key(EVP_RSA_gen(bits));
    ASSERT_TRUE(key);
    const Bytes spki = Der(key.get());
    const std::optional<Bytes> blob = velk::capi::PublicKeyBlobFromSpki(spki);
    ASSERT_TRUE(blob);
    // A 20-byte header plus the modulus: 1024 bits gives 20 + 128 = 148 bytes, and 2048 bits gives
    // 276.
    ASSERT_EQ(blob->size(), 20 + bits / 8);
    // Blob type, version 2 and two zero reserved bytes.
    EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 4), (Bytes{PUBLICKEYBLOB, 2, 0, 0}));
    EXPECT_EQ(Le32(*blob, 4), CALG_RSA_KEYX);
    EXPECT_EQ(Le32(*blob, 8), RSA1_MAGIC);
    // Offset 12 holds the key size in bits and offset 16 the public exponent; EVP_RSA_gen uses
    // 65537.
    EXPECT_EQ(Le32(*blob, 12), bits);
    EXPECT_EQ(Le32(*blob, 16), 65537u);
    // The modulus, least significant byte first.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes modulus(bits / 8);
    // BN_bn2binpad writes big-endian, left-padded to the full key length; reversing it gives the
    // blob's little-endian order.
    BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size()));
    BN_free(n);
    std::reverse(modulus.begin(), modulus.end());
    EXPECT_EQ(Bytes(blob->begin() + 20, blob->end()), modulus);
    // The reverse conversion must reproduce the original DER byte for byte.
    EXPECT_EQ(velk::capi::SpkiFromPublicKeyBlob(*blob), spki);
  }
}

TEST(PublicKeyBlobTest, Sm2RoundTripAndLayout) {
  const PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(key);
  const Bytes spki = Der(key.get());
  const std::optional<Bytes> blob = velk::capi::PublicKeyBlobFromSpki(spki);
  ASSERT_TRUE(blob);
  // A 20-byte header plus X and Y of 32 bytes each: 20 + 64 = 84.
  ASSERT_EQ(blob->size(), 84u);
  EXPECT_EQ(Le32(*blob, 4), CALG_SM2_SIGN);
  EXPECT_EQ(Le32(*blob, 8), ECC1_MAGIC);
  // Here the size field at offset 12 holds 32, the byte length of one coordinate, and the field at
  // 16 is zero.
  EXPECT_EQ(Le32(*blob, 12), 32u);
  EXPECT_EQ(Le32(*blob, 16), 0u);
  Bytes point(65);
  std::size_t length = 0;
  // OpenSSL exports the uncompressed point as a 0x04 prefix byte then X and Y (65 bytes); the blob
  // holds X and Y without the prefix.
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &length),
            1);
  ASSERT_EQ(length, 65u);
  EXPECT_EQ(Bytes(blob->begin() + 20, blob->end()), Bytes(point.begin() + 1, point.end()));
  const std::optional<Bytes> back = velk::capi::SpkiFromPublicKeyBlob(*blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, spki);
}

TEST(PublicKeyBlobTest, OtherKeysAndMalformedInputAreRefused) {
  const PkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(p256);
  // A P-256 EC key, neither RSA nor SM2, yields no blob.
  EXPECT_FALSE(velk::capi::PublicKeyBlobFromSpki(Der(p256.get())));
  Bytes truncated = Der(p256.get());
  truncated.pop_back();
  // DER one byte short is refused, and so is empty input.
  EXPECT_FALSE(velk::capi::PublicKeyBlobFromSpki(truncated));
  EXPECT_FALSE(velk::capi::PublicKeyBlobFromSpki({}));

  const PkeyPtr rsa(EVP_RSA_gen(1024));
  // good is a valid 1024-bit blob of 148 bytes; each case below breaks it in one way.
  const Bytes good = *velk::capi::PublicKeyBlobFromSpki(Der(rsa.get()));
  struct Case {
    const char* what;
    Bytes blob;
  };
  std::vector<Case> cases;
  cases.push_back({"short by one", Bytes(good.begin(), good.end() - 1)});
  // The blob length must equal what the header implies, so one extra byte is refused.
  cases.push_back({"long by one", good});
  cases.back().blob.push_back(0);
  cases.push_back({"not a public key blob", good});
  cases.back().blob[0] = PRIVATEKEYBLOB;
  cases.push_back({"unknown magic", good});
  // Overwrites the first byte of the magic at offset 8.
  cases.back().blob[8] = 'X';
  cases.push_back({"bit length not whole bytes", good});
  // 1024 is 0x400; setting the low byte to 1 gives 0x401 = 1025 bits, which is not whole bytes.
  cases.back().blob[12] = 0x01;
  // Only type, version, reserved bytes and algorithm remain; there is no magic, length or
  // exponent.
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + 8)});
  cases.push_back({"zero exponent", good});
  std::fill(cases.back().blob.begin() + 16, cases.back().blob.begin() + 20, 0);
  // OpenSSL takes a zero modulus as a key that then exports nothing.
  cases.push_back({"zero modulus", good});
  std::fill(cases.back().blob.begin() + 20, cases.back().blob.end(), 0);
  // A 21-byte blob with magic RSA1, bit length 8, exponent bytes 1,0,1,0 (65537 little-endian) and
  // a single zero modulus byte.
  cases.push_back({"zero modulus of one byte", Bytes{PUBLICKEYBLOB, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1', 8,
                                                     0, 0, 0, 1, 0, 1, 0, 0}});
  // An 84-byte blob with the SM2 shape: ECC1 magic, size 32, zero coordinates and a zero algorithm
  // field.
  Bytes sm2(84, 0);
  sm2[0] = PUBLICKEYBLOB;
  sm2[8] = 'E', sm2[9] = 'C', sm2[10] = 'C', sm2[11] = '1', sm2[12] = 32;
  cases.push_back({"SM2 point not on the curve", sm2});
  cases.push_back({"SM2 of 83 bytes", Bytes(sm2.begin(), sm2.end() - 1)});
  // Every case must be refused, and the failure message carries the case label.
  for (const Case& c : cases) EXPECT_FALSE(velk::capi::SpkiFromPublicKeyBlob(c.blob)) << c.what;
}

}  // namespace
