/*
 * Tests how envelopes are classified and split. A P1 envelope is a four-byte little-endian
 * wrapped-key length, then the wrapped key, then the content. ClassifyEnvelope is checked by the
 * wrapped key's length and first byte, by leading PKCS#7 bytes, and against SM2 DER ciphertexts
 * built both by the system's own encoder and by OpenSSL. SplitP1Envelope and ReverseBytes are
 * checked on small hand-made inputs.
 */
#include "foundation/crypto/envelope.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/crypto/sm2_policy.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessmoor {
namespace {

// Builds a header with MakeP1EnvelopeHeader and then overwrites its length field, so the stated
// length can differ from the key actually present. For example, Envelope(128, 0x11, 100) claims
// 128 bytes but holds 100. With keyBytes 0 the key stays empty and first is not written.
std::vector<uint8_t> Envelope(uint32_t length, uint8_t first, size_t keyBytes, size_t contentBytes = 16) {
  std::vector<uint8_t> key(keyBytes, 0x5A);
  if (!key.empty()) key[0] = first;
  std::vector<uint8_t> out = MakeP1EnvelopeHeader(key);
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 24);
  out.insert(out.end(), contentBytes, 0xCC);
  return out;
}

TEST(ClassifyEnvelope, ByWrappedKeyLength) {
  struct Case {
    uint32_t length;
    uint8_t first;
    KeyManagerResult result;
    EnvelopeForm form;
  };
  // RSA lengths (128 and 256 raw, 140 and 268 as a blob) win whatever the first byte is. SM2 raw
  // is 166, 180 or 196 starting with 0, and 98 to 130 splits on a first byte of 0x04 or 0x30.
  // Neighbouring lengths are INVALID_DATA, and lengths under 4 are BAD_ARGUMENT.
  const Case cases[] = {
      {128, 0x30, KMR_SUCCESS, EnvelopeForm::RsaRaw},  // begins with 0x30 but is no SM2 DER
      {256, 0x11, KMR_SUCCESS, EnvelopeForm::RsaRaw},
      {140, 0x01, KMR_SUCCESS, EnvelopeForm::RsaSimpleBlob},
      {268, 0x01, KMR_SUCCESS, EnvelopeForm::RsaSimpleBlob},
      {166, 0x00, KMR_SUCCESS, EnvelopeForm::Sm2Raw},
      {180, 0x00, KMR_SUCCESS, EnvelopeForm::Sm2Raw},
      {196, 0x00, KMR_SUCCESS, EnvelopeForm::Sm2Raw},
      {98, 0x04, KMR_SUCCESS, EnvelopeForm::Sm2Normal},
      {113, 0x04, KMR_SUCCESS, EnvelopeForm::Sm2Normal},
      {130, 0x04, KMR_SUCCESS, EnvelopeForm::Sm2Normal},
      {113, 0x30, KMR_SUCCESS, EnvelopeForm::Sm2Der},
      {0, 0, KMR_BAD_ARGUMENT, EnvelopeForm::RsaRaw},
      {3, 0, KMR_BAD_ARGUMENT, EnvelopeForm::RsaRaw},
      {4, 0, KMR_INVALID_DATA, EnvelopeForm::RsaRaw},
      {97, 0x04, KMR_INVALID_DATA, EnvelopeForm::RsaRaw},
      {131, 0x30, KMR_INVALID_DATA, EnvelopeForm::RsaRaw},
      {165, 0x00, KMR_INVALID_DATA, EnvelopeForm::RsaRaw},
      {197, 0x00, KMR_INVALID_DATA, EnvelopeForm::RsaRaw},
  };
  for (const Case& c : cases) {
    EnvelopeForm form = EnvelopeForm::RsaRaw;
    // The key has exactly the stated length plus 16 content bytes, so only the classification rule
    // is under test.
    EXPECT_EQ(ClassifyEnvelope(Envelope(c.length, c.first, c.length), form), c.result) << c.length;
    if (c.result == KMR_SUCCESS) {
      EXPECT_EQ(form, c.form) << c.length;
    }
  }
}

TEST(ClassifyEnvelope, Pkcs7AndShortInput) {
  // PKCS#7 DER: 30 82 05 10 read as a length is far above 256.
  const std::vector<uint8_t> p7 = {0x30, 0x82, 0x05, 0x10, 0x06, 0x09};
  EnvelopeForm form = EnvelopeForm::RsaRaw;
  EXPECT_EQ(ClassifyEnvelope(p7, form), KMR_SUCCESS);
  EXPECT_EQ(form, EnvelopeForm::Pkcs7);
  // Three bytes cannot hold the four-byte length field.
  const std::vector<uint8_t> three = {0x80, 0x00, 0x00};
  EXPECT_EQ(ClassifyEnvelope(three, form), KMR_BAD_ARGUMENT);
  // A P1 envelope that ends inside its wrapped key.
  EXPECT_EQ(ClassifyEnvelope(Envelope(128, 0x11, 100), form), KMR_INVALID_DATA);
  // The header says 113 but only 112 key bytes follow and there is no content, so the key ends one
  // byte short.
  EXPECT_EQ(ClassifyEnvelope(Envelope(113, 0x30, 112, 0), form), KMR_INVALID_DATA);
}

// DER wrapped keys the system writes for 16-, 24- and 32-byte session keys
// land on lengths the length rules alone would misread (140 as a CryptoAPI
// blob, 131 to 141 as nothing).
TEST(ClassifyEnvelope, Sm2DerIsRecognisedByParsing) {
  struct Case {
    uint8_t xFirst, yFirst;
    uint32_t sessionKey;
    size_t length;
  };
  const Case cases[] = {
      {0x10, 0x10, 16, 122}, {0x90, 0x90, 16, 124}, {0x10, 0x10, 24, 131}, {0x90, 0x10, 24, 132},
      {0x90, 0x90, 24, 133}, {0x10, 0x10, 32, 139}, {0x90, 0x10, 32, 140}, {0x90, 0x90, 32, 141},
  };
  for (const Case& c : cases) {
    // The cases set the bytes named xFirst and yFirst to 0x10 or 0x90. Each 0x90 adds one DER
    // byte, which matches DER's leading zero on an INTEGER with its top bit set, e.g. 131, 132 and
    // 133 for 24-byte session keys.
    std::vector<uint8_t> blob(sm2blob::kCipher + c.sessionKey, 0x33);
    blob[32] = c.xFirst;
    blob[96] = c.yFirst;
    sm2blob::SetCipherLen(blob, c.sessionKey);
    std::vector<uint8_t> der;
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(blob, der), KMR_SUCCESS);
    // Asserting the size makes sure each case really lands on the length it is meant to test.
    ASSERT_EQ(der.size(), c.length);
    std::vector<uint8_t> envelope = MakeP1EnvelopeHeader(der);
    envelope.insert(envelope.end(), 32, 0xCC);
    EnvelopeForm form = EnvelopeForm::RsaRaw;
    EXPECT_EQ(ClassifyEnvelope(envelope, form), KMR_SUCCESS) << c.length;
    EXPECT_EQ(form, EnvelopeForm::Sm2Der) << c.length;
  }
}

TEST(ClassifyEnvelope, OpenSslSm2CiphertextsOfSessionKeys) {
  ASSERT_TRUE(InitializeOpenSsl());
  EvpPkeyPtr key = testing_openssl::NewSm2Key();
  ASSERT_TRUE(key);
  // OpenSSL picks a random point for each encryption, so eight rounds per key size reach several
  // DER lengths.
  for (size_t sessionKey : {16u, 24u, 32u}) {
    for (int round = 0; round < 8; ++round) {
      const std::vector<uint8_t> plain(sessionKey, static_cast<uint8_t>(round));
      const std::vector<uint8_t> der = testing_openssl::Sm2Encrypt(key.get(), plain);
      ASSERT_FALSE(der.empty());
      std::vector<uint8_t> envelope = MakeP1EnvelopeHeader(der);
      envelope.push_back(0xCC);
      EnvelopeForm form = EnvelopeForm::RsaRaw;
      EXPECT_EQ(ClassifyEnvelope(envelope, form), KMR_SUCCESS) << der.size();
      EXPECT_EQ(form, EnvelopeForm::Sm2Der) << der.size();
    }
  }
}

TEST(P1Envelope, HeaderAndSplit) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5};
  std::vector<uint8_t> envelope = MakeP1EnvelopeHeader(key);
  EXPECT_EQ(std::vector<uint8_t>(envelope.begin(), envelope.begin() + 4), (std::vector<uint8_t>{5, 0, 0, 0}));
  envelope.insert(envelope.end(), {9, 8, 7});
  P1EnvelopeParts parts;
  ASSERT_EQ(SplitP1Envelope(envelope, parts), KMR_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(parts.wrappedKey.begin(), parts.wrappedKey.end()), key);
  EXPECT_EQ(std::vector<uint8_t>(parts.content.begin(), parts.content.end()), (std::vector<uint8_t>{9, 8, 7}));

  // A stated length of 256 with two bytes left, and the largest possible length field, must both
  // be refused rather than read past the end.
  const std::vector<uint8_t> big = {0x00, 0x01, 0x00, 0x00, 1, 2};  // says 256 bytes follow
  EXPECT_EQ(SplitP1Envelope(big, parts), KMR_INVALID_DATA);
  const std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  EXPECT_EQ(SplitP1Envelope(huge, parts), KMR_INVALID_DATA);
  // Two bytes are shorter than the length field itself.
  EXPECT_EQ(SplitP1Envelope(std::vector<uint8_t>{1, 0}, parts), KMR_BAD_ARGUMENT);
}

TEST(ReverseBytes, LeastSignificantFirst) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  ReverseBytes(bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace tessmoor
