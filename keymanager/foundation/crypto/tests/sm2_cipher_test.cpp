/*
 * Tests conversion of SM2 ciphertexts between three forms. The first is a fixed-layout blob
 * (sm2blob) with X and Y right-aligned in 64-byte fields, a 32-byte hash, a cipher length and the
 * cipher at kCipher. The second is the normal form 0x04 || X || Y || hash || cipher. The third is
 * DER, a SEQUENCE of INTEGER x, INTEGER y, OCTET STRING hash and OCTET STRING cipher.
 * CSM2CipherConvert moves between blob and normal form, and COpenSSLASN1 moves between blob and
 * DER. The tests cover round trips, the two-call length query, refusals that write nothing, repair
 * of extra sign bytes and a full exchange with OpenSSL's own SM2 encryption.
 */
#include "foundation/crypto/der.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/crypto/sm2_policy.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;

// A blob with recognisable fields: X = 0x10.., Y = 0x50.., HASH = 0x90..,
// cipher = 0xC0.. of the given length.
std::vector<uint8_t> MakeBlob(uint32_t cipherLen, uint8_t xFirst = 0x10, uint8_t yFirst = 0x50) {
  // The zero fill leaves the upper 32 bytes of each 64-byte coordinate field empty. X is written
  // at 32..63, Y at 96..127 and the hash at 128..159. The default first bytes 0x10 and 0x50 have
  // the top bit clear, so DER needs no sign byte.
  std::vector<uint8_t> blob(sm2blob::kCipher + cipherLen, 0);
  for (size_t i = 0; i < 32; ++i) {
    blob[32 + i] = static_cast<uint8_t>(xFirst + i);
    blob[96 + i] = static_cast<uint8_t>(yFirst + i);
    blob[128 + i] = static_cast<uint8_t>(0x90 + i);
  }
  sm2blob::SetCipherLen(blob, cipherLen);
  for (size_t i = 0; i < cipherLen; ++i) blob[sm2blob::kCipher + i] = static_cast<uint8_t>(0xC0 + i);
  return blob;
}

// This uses the two-call pattern: a null buffer returns the needed length, then the conversion
// runs. It uses EXPECT because ASSERT cannot return from a function that returns a value.
std::vector<uint8_t> ToNormal(std::span<const uint8_t> blob) {
  uint32_t len = 0;
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(blob, nullptr, &len), KMR_SUCCESS);
  std::vector<uint8_t> out(len);
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(blob, out.data(), &len), KMR_SUCCESS);
  out.resize(len);
  return out;
}

// The 0xEE fill exposes any byte the conversion fails to write. The round trips compare against
// MakeBlob's zeros, so they also check that the coordinate padding is cleared. The trim to kCipher
// + CipherLen makes the result comparable with MakeBlob.
std::vector<uint8_t> ToBlob(std::span<const uint8_t> normal, size_t capacity = 512) {
  std::vector<uint8_t> blob(capacity, 0xEE);
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw(normal, blob), KMR_SUCCESS);
  blob.resize(sm2blob::kCipher + sm2blob::CipherLen(blob));
  return blob;
}

TEST(SM2CipherConvert, RawToNormalAndBack) {
  const std::vector<uint8_t> blob = MakeBlob(16);
  const std::vector<uint8_t> normal = ToNormal(blob);
  // 113 = 1 + 32 + 32 + 32 + 16. The checks below look at the first byte of X (1), Y (33), the
  // hash (65) and the cipher (97).
  ASSERT_EQ(normal.size(), 113u);
  EXPECT_EQ(normal[0], 0x04);
  EXPECT_EQ(normal[1], 0x10);
  EXPECT_EQ(normal[33], 0x50);
  EXPECT_EQ(normal[65], 0x90);
  EXPECT_EQ(normal[97], 0xC0);
  EXPECT_EQ(ToBlob(normal), blob);
}

TEST(SM2CipherConvert, RawToNormalTwoCallsAndRefusals) {
  const std::vector<uint8_t> blob = MakeBlob(16);
  std::vector<uint8_t> out(112, 0xEE);
  uint32_t len = 112;
  // One byte short: the call reports the needed 113 and leaves the buffer untouched.
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(blob, out.data(), &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 113u);  // the length needed, not the capacity
  EXPECT_EQ(out, std::vector<uint8_t>(112, 0xEE));
  len = 112;
  // A null length pointer is refused even when a buffer is given.
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(blob, out.data(), nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal({}, out.data(), &len), KMR_BAD_ARGUMENT);

  // A blob shorter than its CipherLen says is not read past its end.
  std::vector<uint8_t> lying = MakeBlob(16);
  // The header now claims 17 cipher bytes while only 16 follow.
  sm2blob::SetCipherLen(lying, 17);
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(lying, nullptr, &len), KMR_INVALID_DATA);
  // 100 bytes stop inside the fixed header, before the cipher length can be trusted.
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(std::span(lying).first(100), nullptr, &len), KMR_INVALID_DATA);
  // A zero-length cipher is treated as a bad argument rather than bad data.
  EXPECT_EQ(CSM2CipherConvert::Raw2Normal(MakeBlob(0), nullptr, &len), KMR_BAD_ARGUMENT);
}

// Peers that write a coordinate with a sign byte give 114 or 115 bytes.
TEST(SM2CipherConvert, RepairsSignBytes) {
  // Zeros are inserted in order, so each later position counts the earlier insertion. In the
  // 115-byte case, X moves to 2..33 and the zero at 34 sits before Y.
  struct Case {
    const char* name;
    uint8_t xFirst, yFirst;
    std::vector<size_t> zeroAt;  // positions of the inserted zero bytes
  };
  const Case cases[] = {
      {"both coordinates (115)", 0x90, 0xA0, {1, 34}},
      {"X, last X byte non-zero", 0x90, 0x50, {1}},
      {"Y after X with a non-zero first byte", 0x10, 0xA0, {33}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> blob = MakeBlob(16, c.xFirst, c.yFirst);
    std::vector<uint8_t> normal = ToNormal(blob);
    for (const size_t pos : c.zeroAt) normal.insert(normal.begin() + static_cast<std::ptrdiff_t>(pos), 0x00);
    ASSERT_EQ(normal.size(), 113 + c.zeroAt.size()) << c.name;
    EXPECT_EQ(ToBlob(normal), blob) << c.name;
  }

  // X whose last byte is zero and whose first has its top bit set: the
  // leading zero is X's sign byte.
  std::vector<uint8_t> blob = MakeBlob(16, 0x90, 0x50);
  // With X's last byte zero, a 114-byte form also has a zero at 33, where Y's sign byte would sit.
  // X's first byte 0x90 has its top bit set, and the expected blob shows the converter treats the
  // leading zero as X's sign byte.
  blob[63] = 0;
  std::vector<uint8_t> normal = ToNormal(blob);
  normal.insert(normal.begin() + 1, 0x00);
  EXPECT_EQ(ToBlob(normal), blob);

  // X beginning with 0x00 0x01..: the zero at 33 is Y's sign byte.
  blob = MakeBlob(16, 0x00, 0xA0);
  normal = ToNormal(blob);
  normal.insert(normal.begin() + 33, 0x00);
  EXPECT_EQ(ToBlob(normal), blob);
}

TEST(SM2CipherConvert, NormalToRawRefusals) {
  std::vector<uint8_t> blob(512, 0xEE);
  // 98 = 1 + 32 + 32 + 32 + 1 is the shortest accepted form, holding a 1-byte cipher. 97 bytes
  // would leave no cipher at all.
  const std::vector<uint8_t> shortest(98, 0x04);
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw(shortest, blob), KMR_SUCCESS);
  EXPECT_EQ(sm2blob::CipherLen(blob), 1u);
  for (size_t n : {1u, 64u, 96u, 97u}) {
    const std::vector<uint8_t> tooShort(n, 0x04);
    EXPECT_EQ(CSM2CipherConvert::Normal2Raw(tooShort, blob), KMR_LENGTH_OUT_OF_RANGE) << n;
  }
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw({}, blob), KMR_BAD_ARGUMENT);
  // An empty output span is refused before anything is parsed.
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw(shortest, std::span<uint8_t>()), KMR_BAD_ARGUMENT);

  // A blob without room for the cipher is refused and left as it was.
  const std::vector<uint8_t> normal = ToNormal(MakeBlob(32));
  // This has room for 31 cipher bytes, but the normal form carries 32.
  std::vector<uint8_t> tight(sm2blob::kCipher + 31, 0xEE);
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw(normal, tight), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tight, std::vector<uint8_t>(sm2blob::kCipher + 31, 0xEE));
  // Exactly enough room succeeds, and the zero-initialised buffer ends up equal to MakeBlob(32).
  std::vector<uint8_t> exact(sm2blob::kCipher + 32);
  EXPECT_EQ(CSM2CipherConvert::Normal2Raw(normal, exact), KMR_SUCCESS);
  EXPECT_EQ(exact, MakeBlob(32));
}

TEST(SM2CipherDer, EncodesMinimalIntegers) {
  // X with a top bit set gets a sign byte; Y beginning with zero bytes
  // loses them.
  std::vector<uint8_t> blob = MakeBlob(16, 0x90, 0x50);
  // Zeroing Y's first two bytes leaves 0x52 with its top bit clear, so Y is encoded in 30 bytes.
  std::fill_n(blob.begin() + 96, 2, 0);
  std::vector<uint8_t> der;
  ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(blob, der), KMR_SUCCESS);
  // 0x77 = 119 = 35 (X: tag, length 0x21 and 33 bytes including sign byte) + 32 (Y) + 34 (hash) +
  // 18 (16-byte cipher).
  const std::vector<uint8_t> head = {0x30, 0x77, 0x02, 0x21, 0x00, 0x90};
  EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.begin() + 6), head);
  EXPECT_EQ(der[2 + 35], 0x02);
  EXPECT_EQ(der[2 + 35 + 1], 30);  // Y: 32 bytes less two leading zeros
  EXPECT_EQ(der.size(), 2u + 35 + 32 + 34 + 18);

  std::vector<uint8_t> back(512);
  // Decoding drops X's sign byte and restores Y's two leading zeros, so the blob comes back byte
  // for byte.
  ASSERT_EQ(COpenSSLASN1::d2i_SM2Cipher(der, back), KMR_SUCCESS);
  back.resize(sm2blob::kCipher + sm2blob::CipherLen(back));
  EXPECT_EQ(back, blob);
}

TEST(SM2CipherDer, DecodingRefusals) {
  std::vector<uint8_t> der;
  ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(MakeBlob(16), der), KMR_SUCCESS);
  std::vector<uint8_t> blob(512);
  ASSERT_EQ(COpenSSLASN1::d2i_SM2Cipher(der, blob), KMR_SUCCESS);

  // This builds DER with any field sizes, bypassing the encoder's own checks, so the decoder's
  // limits can be probed.
  auto encode = [](std::span<const uint8_t> x, std::span<const uint8_t> y, std::span<const uint8_t> hash,
                   std::span<const uint8_t> cipher) {
    std::vector<uint8_t> body;
    der::AppendElement(body, der::kInteger, x);
    der::AppendElement(body, der::kInteger, y);
    der::AppendElement(body, der::kOctetString, hash);
    der::AppendElement(body, der::kOctetString, cipher);
    std::vector<uint8_t> out;
    der::AppendElement(out, der::kSequence, body);
    return out;
  };
  const std::vector<uint8_t> v32(32, 0x11), v20(20, 0x22), v64(64, 0x33), v65(65, 0x44), v1(1, 0x55);
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    KeyManagerResult result;
  };
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
  std::vector<uint8_t> indefinite = der;
  // The body of MakeBlob(16) is 120 bytes, so der[1] is the one-byte short-form length. 0x80 there
  // means indefinite length, which DER does not allow.
  indefinite[1] = 0x80;
  // The hash must be 32 bytes and the cipher non-empty. A coordinate may fill its 64-byte field
  // but not exceed it.
  const Case cases[] = {
      {"20-byte hash", encode(v32, v32, v20, v32), KMR_ASN1_FAILED},
      {"65-byte x", encode(v65, v32, v32, v32), KMR_ASN1_FAILED},
      {"empty y", encode(v32, {}, v32, v32), KMR_ASN1_FAILED},
      {"empty cipher", encode(v32, v32, v32, {}), KMR_ASN1_FAILED},
      {"64-byte coordinates, 1-byte cipher", encode(v64, v64, v32, v1), KMR_SUCCESS},
      {"trailing byte", trailing, KMR_ASN1_FAILED},
      {"truncated", truncated, KMR_ASN1_FAILED},
      {"indefinite length", indefinite, KMR_ASN1_FAILED},
      {"normal form", std::vector<uint8_t>(113, 0x04), KMR_ASN1_FAILED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(COpenSSLASN1::d2i_SM2Cipher(c.der, blob), c.result) << c.name;
    // IsSm2CipherDer must accept exactly the inputs the decoder accepts.
    EXPECT_EQ(IsSm2CipherDer(c.der), c.result == KMR_SUCCESS) << c.name;
  }
  EXPECT_EQ(COpenSSLASN1::d2i_SM2Cipher({}, blob), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLASN1::d2i_SM2Cipher(der, std::span<uint8_t>()), KMR_BAD_ARGUMENT);
  // This has room for 15 cipher bytes, but the DER carries 16.
  std::vector<uint8_t> tight(sm2blob::kCipher + 15);
  EXPECT_EQ(COpenSSLASN1::d2i_SM2Cipher(der, tight), KMR_BUFFER_TOO_SMALL);

  std::vector<uint8_t> out;
  EXPECT_EQ(COpenSSLASN1::i2d_SM2Cipher(MakeBlob(0), out), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLASN1::i2d_SM2Cipher({}, out), KMR_BAD_ARGUMENT);
  std::vector<uint8_t> lying = MakeBlob(16);
  // A cipher length of 1000 runs past the blob's end, so encoding refuses rather than reading past
  // the end.
  sm2blob::SetCipherLen(lying, 1000);
  EXPECT_EQ(COpenSSLASN1::i2d_SM2Cipher(lying, out), KMR_INVALID_DATA);
}

// OpenSSL's SM2 ciphertext (DER) goes to the SKF blob, to the normal form,
// back, and to DER again, which OpenSSL decrypts.
TEST(SM2CipherDer, OpenSslRoundTrip) {
  ASSERT_TRUE(InitializeOpenSsl());
  EvpPkeyPtr key = NewSm2Key();
  ASSERT_TRUE(key);
  std::vector<uint8_t> plain(32);
  std::iota(plain.begin(), plain.end(), 1);
  // SM2 encryption is randomised, so the sixteen rounds give different points. Some need a DER
  // sign byte and some are shorter than 32 bytes, which tests the minimal encoding both ways.
  for (int round = 0; round < 16; ++round) {
    plain[0] = static_cast<uint8_t>(round);
    const std::vector<uint8_t> openSslDer = Sm2Encrypt(key.get(), plain);
    ASSERT_FALSE(openSslDer.empty());

    // The blob is sized exactly for the 32-byte plaintext's cipher.
    std::vector<uint8_t> blob(sm2blob::kCipher + 32);
    ASSERT_EQ(COpenSSLASN1::d2i_SM2Cipher(openSslDer, blob), KMR_SUCCESS);
    EXPECT_EQ(sm2blob::CipherLen(blob), 32u);
    const std::vector<uint8_t> normal = ToNormal(blob);
    // 129 = 1 + 32 + 32 + 32 + 32.
    EXPECT_EQ(normal.size(), 129u);
    const std::vector<uint8_t> blobAgain = ToBlob(normal);
    EXPECT_EQ(blobAgain, blob);

    std::vector<uint8_t> der;
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(blobAgain, der), KMR_SUCCESS);
    EXPECT_EQ(der, openSslDer);  // both write minimal DER
    EXPECT_EQ(Sm2Decrypt(key.get(), der), plain);
  }
}

}  // namespace
}  // namespace tessmoor
