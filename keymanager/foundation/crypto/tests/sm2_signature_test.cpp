/*
 * Checks that COpenSSLASN1 writes SM2 signature blobs as DER with minimal integers, adding a sign
 * byte where the top bit is set. It also checks that unsupported bit lengths and malformed DER are
 * refused, and that both directions agree byte for byte with signatures OpenSSL makes and
 * verifies. MakeSignature builds the inputs by filling only the last 32 bytes of the 64-byte r and
 * s fields.
 */
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/sm2_policy.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;

// Bytes 32 to 63 get a running pattern, then the first two bytes of that half of r and the first
// byte of s are overwritten, so each case controls only the bytes that decide leading-zero
// stripping and the sign byte.
Sm2SignatureBlob MakeSignature(uint8_t rFirst, uint8_t rSecond, uint8_t sFirst) {
  Sm2SignatureBlob sig;
  for (size_t i = 0; i < 32; ++i) {
    sig.r[32 + i] = static_cast<uint8_t>(0x11 + i);
    sig.s[32 + i] = static_cast<uint8_t>(0x21 + i);
  }
  sig.r[32] = rFirst;
  sig.r[33] = rSecond;
  sig.s[32] = sFirst;
  return sig;
}

TEST(SM2SignatureDer, MinimalIntegers) {
  struct Case {
    const char* name;
    uint8_t rFirst, rSecond;
    size_t rLength;
  };
  // With r starting 0x00 0x7F the zero goes and 0x7F needs no sign byte, giving 31; 0x80 has its
  // top bit set, so a 0x00 is prepended, giving 33; 0x7F 0x01 stays at 32.
  const Case cases[] = {
      {"leading zero dropped", 0x00, 0x7F, 31},
      {"sign byte added", 0x80, 0x01, 33},
      {"as is", 0x7F, 0x01, 32},
  };
  for (const Case& c : cases) {
    const Sm2SignatureBlob sig = MakeSignature(c.rFirst, c.rSecond, 0x21);
    std::vector<uint8_t> der;
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Signature(sig, der), KMR_SUCCESS) << c.name;
    ASSERT_GT(der.size(), 4u);
    // der[0] is the SEQUENCE tag, der[2] the INTEGER tag of r and der[3] its length, which holds
    // while the sequence length fits in one byte.
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[2], 0x02);
    EXPECT_EQ(der[3], c.rLength) << c.name;
    if (c.rLength == 33) {
      EXPECT_EQ(der[4], 0x00);
    }

    // Filling r with 0xEE makes any byte the decoder leaves unwritten, such as the zeros before a
    // shortened integer, show up in the comparison.
    Sm2SignatureBlob back;
    back.r.fill(0xEE);
    back.bitLength = 0x1234;
    ASSERT_EQ(COpenSSLASN1::d2i_SM2Signature(der, back), KMR_SUCCESS) << c.name;
    EXPECT_EQ(back.r, sig.r) << c.name;
    EXPECT_EQ(back.s, sig.s) << c.name;
    EXPECT_EQ(back.bitLength, 0x1234u);  // left as the caller set it
  }
}

TEST(SM2SignatureDer, BitLengths) {
  Sm2SignatureBlob sig = MakeSignature(0x01, 0x02, 0x03);
  std::vector<uint8_t> der;
  for (uint32_t bad : {0u, 128u, 384u, 1024u}) {
    sig.bitLength = bad;
    EXPECT_EQ(COpenSSLASN1::i2d_SM2Signature(sig, der), KMR_BAD_ARGUMENT) << bad;
  }
  sig.bitLength = 512;
  sig.r[0] = 0x81;  // only a 512-bit length reaches the front of the field
  ASSERT_EQ(COpenSSLASN1::i2d_SM2Signature(sig, der), KMR_SUCCESS);
  // All 64 bytes of r are encoded here; 0x81 has its top bit set, so a 0x00 sign byte leads,
  // giving 65.
  EXPECT_EQ(der[3], 65);
  EXPECT_EQ(der[4], 0x00);
  EXPECT_EQ(der[5], 0x81);
}

TEST(SM2SignatureDer, DecodingRefusals) {
  std::vector<uint8_t> good;
  ASSERT_EQ(COpenSSLASN1::i2d_SM2Signature(MakeSignature(0x12, 0x34, 0x56), good), KMR_SUCCESS);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> wrongTag = good;
  wrongTag[2] = 0x04;
  // emptyR has an r INTEGER of zero length; longR has an r of 65 significant bytes, one more than
  // the 64-byte field holds.
  std::vector<uint8_t> emptyR = {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x01};
  std::vector<uint8_t> longR = {0x30, 0x46, 0x02, 0x41};
  longR.insert(longR.end(), 65, 0x01);
  longR.insert(longR.end(), {0x02, 0x01, 0x01});
  Sm2SignatureBlob sig;
  for (const auto* der : {&trailing, &wrongTag, &emptyR, &longR}) {
    EXPECT_EQ(COpenSSLASN1::d2i_SM2Signature(*der, sig), KMR_ASN1_FAILED);
  }
  // An empty input is an argument error, not a DER failure.
  EXPECT_EQ(COpenSSLASN1::d2i_SM2Signature({}, sig), KMR_BAD_ARGUMENT);
}

// OpenSSL's signatures decode to the same r and s as OpenSSL reads, and our
// encoding is the encoding OpenSSL writes.
TEST(SM2SignatureDer, MatchesOpenSsl) {
  ASSERT_TRUE(InitializeOpenSsl());
  EvpPkeyPtr key = NewSm2Key();
  ASSERT_TRUE(key);
  const std::string_view id = kSm2DefaultUserId;
  for (int round = 0; round < 16; ++round) {
    const std::vector<uint8_t> data(static_cast<size_t>(round) + 1, 0x5A);
    const std::vector<uint8_t> der = PlainSign(key.get(), data, &id);
    ASSERT_FALSE(der.empty());

    Sm2SignatureBlob sig;
    ASSERT_EQ(COpenSSLASN1::d2i_SM2Signature(der, sig), KMR_SUCCESS);
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, OpenSslDeleter<ECDSA_SIG_free>> ref(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(ref);
    std::array<uint8_t, 32> r{}, s{};
    // OpenSSL's r and s are padded to 32 big-endian bytes and compared with the last 32 bytes of
    // each field.
    BN_bn2binpad(ECDSA_SIG_get0_r(ref.get()), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(ref.get()), s.data(), 32);
    EXPECT_TRUE(std::equal(r.begin(), r.end(), sig.r.begin() + 32));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), sig.s.begin() + 32));

    std::vector<uint8_t> again;
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Signature(sig, again), KMR_SUCCESS);
    EXPECT_EQ(again, der);
    EXPECT_TRUE(PlainVerify(key.get(), data, again, &id));
  }
}

}  // namespace
}  // namespace tessmoor
