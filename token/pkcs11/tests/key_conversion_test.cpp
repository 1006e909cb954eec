// Key conversion: RSA and SM2 keys between objects and records, records and
// OpenSSL keys, the software RSA operations checked against OpenSSL, and
// the operation contexts each mechanism gets.
#include "key_conversion.h"
#include "operation_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace {

using namespace halvex;
using Bytes = std::vector<uint8_t>;

// Returns the bytes of the attribute of `type`, or an empty vector when CII_SearchAttributeList
// finds none, so a missing attribute never equals an expected non-empty value.
Bytes attr(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type) {
  const Attribute* a = CII_SearchAttributeList(type, list);
  return a == nullptr ? Bytes{} : a->value;
}

// One 2048-bit RSA pair is made once for the whole suite and shared by every test in it. Tests
// that need a variant copy fields out of priv_ rather than change it.
class SoftRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointers are static because SetUpTestSuite is static; TearDownTestSuite deletes both.
    pub_ = new RsaPublicKey;
    priv_ = new RsaPrivateKey;
    // The public exponent 65537 as big-endian bytes.
    const uint8_t e[] = {0x01, 0x00, 0x01};
    ASSERT_EQ(SoftToken_GenRSAKeyPair(pub_, 2048, e, priv_), CKR_OK);
  }
  static void TearDownTestSuite() {
    delete pub_;
    delete priv_;
  }
  static RsaPublicKey* pub_;
  static RsaPrivateKey* priv_;
};
RsaPublicKey* SoftRsa::pub_ = nullptr;
RsaPrivateKey* SoftRsa::priv_ = nullptr;

TEST_F(SoftRsa, ObjectsAndRecordsRoundTrip) {
  EXPECT_EQ(pub_->bits, 2048u);
  ATTRIBUTE_LIST priv;
  // Token id 0 gives the full private key object; ids 2 and 7 below give fewer attributes.
  ASSERT_EQ(CII_PriKeyToPriKeyObject(*priv_, priv, 0), CKR_OK);
  CK_ULONG v = 0;
  ASSERT_TRUE(readNumber(priv, CKA_CLASS, &v));
  EXPECT_EQ(v, CKO_PRIVATE_KEY);
  ASSERT_TRUE(readNumber(priv, CKA_KEY_TYPE, &v));
  EXPECT_EQ(v, CKK_RSA);
  EXPECT_TRUE(readFlag(priv, CKA_LOCAL));
  // The record holds the exponent right-aligned in a wide field (key.publicExponent[255] is its
  // last byte), and the conversion strips the zero fill: 65537 comes out as the three bytes 01 00
  // 01.
  EXPECT_EQ(attr(priv, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));  // no leading zeros
  // 2048 bits / 8 gives 256 modulus bytes.
  EXPECT_EQ(attr(priv, CKA_MODULUS).size(), 256u);
  RsaPrivateKey back;
  ASSERT_EQ(CII_PriKeyObjectToPriKey(priv, &back), CKR_OK);
  // memcmp over the whole struct also checks the zero fill of every array, not just the
  // significant bytes.
  EXPECT_EQ(std::memcmp(&back, priv_, sizeof back), 0);

  // A container key keeps only its public numbers; a token id above 4 none.
  ATTRIBUTE_LIST container;
  ASSERT_EQ(CII_PriKeyToPriKeyObject(*priv_, container, 2), CKR_OK);
  EXPECT_NE(CII_SearchAttributeList(CKA_MODULUS, container), nullptr);
  EXPECT_EQ(CII_SearchAttributeList(CKA_PRIVATE_EXPONENT, container), nullptr);
  ATTRIBUTE_LIST none;
  // With token id 7 only three attributes remain, the same count an empty public key gives at 427.
  ASSERT_EQ(CII_PriKeyToPriKeyObject(*priv_, none, 7), CKR_OK);
  EXPECT_EQ(none.size(), 3u);

  ATTRIBUTE_LIST pub;
  ASSERT_EQ(CII_PubKeyToPubKeyObject(*pub_, pub), CKR_OK);
  RsaPublicKey pubBack;
  ASSERT_EQ(CII_PubKeyObjectToPubKey(pub, &pubBack), CKR_OK);
  EXPECT_EQ(std::memcmp(&pubBack, pub_, sizeof pubBack), 0);
}

TEST(KeyConversion, RecordsWithoutKeyAndOddLengths) {
  ATTRIBUTE_LIST pub;
  // A default key has no modulus, so only the fixed attributes are written.
  ASSERT_EQ(CII_PubKeyToPubKeyObject(RsaPublicKey{}, pub), CKR_OK);
  EXPECT_EQ(pub.size(), 3u);  // class, key type, local only

  // The bit length counts the modulus bytes, leading zero included.
  Bytes modulus(128, 0x11);
  // The leading zero still counts: 128 bytes × 8 gives the 1024 bits checked below.
  modulus[0] = 0;
  const uint8_t e[] = {3};
  CK_ATTRIBUTE t[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(e), 1}};
  ATTRIBUTE_LIST object;
  ASSERT_EQ(CII_InsertAttributeList(object, t, 2), CKR_OK);
  RsaPublicKey key;
  ASSERT_EQ(CII_PubKeyObjectToPubKey(object, &key), CKR_OK);
  EXPECT_EQ(key.bits, 1024u);
  // The one-byte exponent lands in the last byte of its right-aligned field.
  EXPECT_EQ(key.publicExponent[255], 3);

  // Over-long values are refused before anything is copied.
  Bytes tooLong(257, 0x22);
  CK_ATTRIBUTE big{CKA_MODULUS, tooLong.data(), tooLong.size()};
  // The modulus is replaced with 257 bytes, one more than the 256 a 2048-bit record holds, so the
  // read-back fails with a size error.
  ASSERT_EQ(CII_ModifyAttributeList(&big, object, 1), CKR_OK);
  EXPECT_EQ(CII_PubKeyObjectToPubKey(object, &key), CKR_KEY_SIZE_RANGE);
  Bytes longPrime(129, 0x33);
  // The modulus is restored to 128 bytes and a private exponent is added, so the only oversized
  // value left is the 129-byte prime.
  CK_ATTRIBUTE fixes[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                          {CKA_PRIVATE_EXPONENT, modulus.data(), modulus.size()},
                          {CKA_PRIME_1, longPrime.data(), longPrime.size()}};
  ASSERT_EQ(CII_ModifyAttributeList(fixes, object, 3), CKR_OK);
  RsaPrivateKey priv;
  EXPECT_EQ(CII_PriKeyObjectToPriKey(object, &priv), CKR_KEY_SIZE_RANGE);

  ATTRIBUTE_LIST empty;
  // An empty list fails as a general error, not as a size error.
  EXPECT_EQ(CII_PubKeyObjectToPubKey(empty, &key), CKR_GENERAL_ERROR);
}

TEST_F(SoftRsa, SignaturesMatchOpenSsl) {
  SoftKey verifyKey;
  // SoftKey owns the OpenSSL key built from the record; get() hands it to the EVP calls below.
  ASSERT_EQ(Copy_RSAPublic_PK112SSLeay(*pub_, &verifyKey), CKR_OK);
  const Bytes data = {'a', 'b', 'c'};
  std::array<uint8_t, 256> sig{};
  uint32_t length = 0;
  // A PKCS#1 v1.5 private-key operation on "abc"; the output is always the full modulus length,
  // 256 bytes.
  ASSERT_EQ(SoftToken_RSAPrivateEncrypt(*priv_, data, sig, &length, kRsaPkcs1Padding), CKR_OK);
  ASSERT_EQ(length, 256u);
  // OpenSSL opens the block and finds the data.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(verifyKey.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  // No digest is set, so OpenSSL compares the unwrapped block with the raw data. Success shows the
  // block layout matches OpenSSL's.
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  std::array<uint8_t, 256> opened{};
  // Public decryption unwraps the padding and reports length 3.
  ASSERT_EQ(SoftToken_RSAPublicDecrypt(*pub_, sig, opened, &length, kRsaPkcs1Padding), CKR_OK);
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length), data);

  // Encryption and decryption both ways, padded and raw.
  std::array<uint8_t, 256> cipher{};
  ASSERT_EQ(SoftToken_RSAPublicEncrypt(*pub_, data, cipher, &length, kRsaPkcs1Padding), CKR_OK);
  std::array<uint8_t, 256> plain{};
  ASSERT_EQ(SoftToken_RSAPrivateDecrypt(*priv_, cipher, plain, &length, kRsaPkcs1Padding), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), data);
  // Raw RSA takes input of exactly the modulus size. The value 7 is far below the modulus, so the
  // round trip returns all 256 bytes unchanged.
  Bytes raw(256, 0);
  raw[255] = 7;
  ASSERT_EQ(SoftToken_RSAPublicEncrypt(*pub_, raw, cipher, &length, kRsaNoPadding), CKR_OK);
  ASSERT_EQ(SoftToken_RSAPrivateDecrypt(*priv_, cipher, plain, &length, kRsaNoPadding), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), raw);

  // A short output is refused with the needed length; a bad block fails.
  std::array<uint8_t, 100> small{};
  // A 100-byte buffer is too small for a 256-byte result; the needed length is still written to
  // `length`.
  EXPECT_EQ(SoftToken_RSAPrivateEncrypt(*priv_, data, small, &length, kRsaPkcs1Padding),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  // Flipping one bit of the signature changes the recovered block, so the padding check fails.
  sig[10] ^= 1;
  EXPECT_EQ(SoftToken_RSAPublicDecrypt(*pub_, sig, opened, &length, kRsaPkcs1Padding),
            CKR_ENCRYPTED_DATA_INVALID);
}

// Only n, e and d are copied and the CRT fields keep their defaults. Equal output at 511 shows the
// non-CRT path computes the same result.
TEST_F(SoftRsa, KeyWithoutCrtPartsSigns) {
  RsaPrivateKey noCrt;
  noCrt.bits = priv_->bits;
  noCrt.modulus = priv_->modulus;
  noCrt.publicExponent = priv_->publicExponent;
  noCrt.privateExponent = priv_->privateExponent;
  const Bytes data(32, 0x5A);
  std::array<uint8_t, 256> a{}, b{};
  uint32_t la = 0, lb = 0;
  ASSERT_EQ(SoftToken_RSAPrivateEncrypt(noCrt, data, a, &la, kRsaPkcs1Padding), CKR_OK);
  ASSERT_EQ(SoftToken_RSAPrivateEncrypt(*priv_, data, b, &lb, kRsaPkcs1Padding), CKR_OK);
  EXPECT_EQ(a, b);  // PKCS#1 v1.5 signatures are deterministic
}

TEST_F(SoftRsa, CacheParsesOnce) {
  SoftKeyCache cache;
  SoftKey first, second, third;
  // The second lookup of an identical key must reuse the parsed key, so both SoftKeys share one
  // pointer.
  ASSERT_EQ(cachedPrivateKey(cache, *priv_, &first), CKR_OK);
  ASSERT_EQ(cachedPrivateKey(cache, *priv_, &second), CKR_OK);
  EXPECT_EQ(first.get(), second.get());
  RsaPrivateKey changed = *priv_;
  // Changing only the CRT coefficient must miss the cache, so the coefficient takes part in the
  // match.
  changed.coefficient.fill(0);
  ASSERT_EQ(cachedPrivateKey(cache, changed, &third), CKR_OK);
  EXPECT_NE(third.get(), first.get());
}

TEST(KeyConversion, GenerationLimits) {
  struct Case {
    uint32_t bits;
    Bytes exponent;
    CK_RV expected;
  };
  // 511 and 2049 fall outside the accepted bit range. Even, nine-byte, zero and 1 exponents are
  // refused. {0, 3} is accepted, because its leading zero is dropped and it becomes 3.
  const Case cases[] = {
      {511, {1, 0, 1}, CKR_KEY_SIZE_RANGE},
      {2049, {1, 0, 1}, CKR_KEY_SIZE_RANGE},
      {1024, {1, 0, 0}, CKR_ATTRIBUTE_VALUE_INVALID},                    // even
      {1024, {1, 0, 0, 0, 0, 0, 0, 0, 1}, CKR_ATTRIBUTE_VALUE_INVALID},  // nine bytes
      {1024, {0, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
      {1024, {1}, CKR_ATTRIBUTE_VALUE_INVALID},
      {512, {0, 3}, CKR_OK},
  };
  for (const Case& c : cases) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    EXPECT_EQ(SoftToken_GenRSAKeyPair(&pub, c.bits, c.exponent, &priv), c.expected) << c.bits;
    if (c.expected == CKR_OK) {
      EXPECT_EQ(pub.bits, c.bits);
      EXPECT_EQ(pub.publicExponent[255], 3);
    }
  }
}

TEST(KeyConversion, Sm2ObjectsAndRecords) {
  Sm2PublicKey pub;
  pub.bits = 256;
  for (int i = 0; i < 32; ++i) {
    pub.x[i] = static_cast<uint8_t>(i);
    pub.y[i] = static_cast<uint8_t>(100 + i);
  }
  ATTRIBUTE_LIST object;
  // CKA_EC_POINT is a DER OCTET STRING (04, length 41 hex = 65) around the uncompressed point 04
  // || X || Y: 2 + 1 + 32 + 32 = 67 bytes.
  ASSERT_EQ(CII_ECCPubKeyToPubKeyObject(pub, object), CKR_OK);
  EXPECT_EQ(attr(object, CKA_EC_PARAMS), Bytes(kSm2CurveOid.begin(), kSm2CurveOid.end()));
  const Bytes point = attr(object, CKA_EC_POINT);
  ASSERT_EQ(point.size(), 67u);
  EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), (Bytes{0x04, 0x41, 0x04}));
  // Y begins after the three prefix bytes and the 32 bytes of X; its first byte was set to 100.
  EXPECT_EQ(point[3 + 32], 100);
  Sm2PublicKey back;
  ASSERT_EQ(CII_ECCPubKeyObjectToPubKey(object, &back), CKR_OK);
  EXPECT_EQ(back.x, pub.x);
  EXPECT_EQ(back.y, pub.y);
  // Every form of the point is read: DER, the bare point, the older X || Y.
  const std::vector<Bytes> forms = {point, Bytes(point.begin() + 2, point.end()),
                                    Bytes(point.begin() + 3, point.end())};
  for (const Bytes& form : forms) {
    ATTRIBUTE_LIST other;
    CK_ATTRIBUTE p{CKA_EC_POINT, const_cast<uint8_t*>(form.data()), form.size()};
    ASSERT_EQ(CII_InsertAttributeList(other, &p, 1), CKR_OK);
    Sm2PublicKey read;
    ASSERT_EQ(CII_ECCPubKeyObjectToPubKey(other, &read), CKR_OK) << form.size();
    EXPECT_EQ(read.x, pub.x) << form.size();
    EXPECT_EQ(read.y, pub.y) << form.size();
  }
  EXPECT_TRUE(isSm2Params(kSm2CurveOid));
  // isSm2Params accepts the SM2 OID and also this 200-byte non-OID value, but rejects the other
  // curve OID below.
  EXPECT_TRUE(isSm2Params(Bytes(200, 0x01)));
  const Bytes prime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  EXPECT_FALSE(isSm2Params(prime256v1));

  Sm2PrivateKey priv;
  priv.bits = 256;
  priv.d.fill(0x42);
  ATTRIBUTE_LIST privObject;
  // Token id 0 keeps d in CKA_VALUE; container id 1 at 597 drops it.
  ASSERT_EQ(CII_ECCPriKeyToPriKeyObject(priv, privObject, 0), CKR_OK);
  EXPECT_EQ(attr(privObject, CKA_VALUE), Bytes(32, 0x42));
  Sm2PrivateKey privBack;
  ASSERT_EQ(CII_ECCPriKeyObjectToPriKey(privObject, &privBack), CKR_OK);
  EXPECT_EQ(privBack.d, priv.d);
  ATTRIBUTE_LIST containerKey;
  ASSERT_EQ(CII_ECCPriKeyToPriKeyObject(priv, containerKey, 1), CKR_OK);
  EXPECT_EQ(CII_SearchAttributeList(CKA_VALUE, containerKey), nullptr);

  // 66 bytes matches none of the accepted 64, 65 or 67, so the read fails with a size error.
  Bytes longPoint(66, 1);
  CK_ATTRIBUTE a{CKA_EC_POINT, longPoint.data(), longPoint.size()};
  ASSERT_EQ(CII_ModifyAttributeList(&a, object, 1), CKR_OK);
  EXPECT_EQ(CII_ECCPubKeyObjectToPubKey(object, &back), CKR_KEY_SIZE_RANGE);
  // A 33-byte value exceeds the 32-byte d array.
  Bytes longValue(33, 1);
  CK_ATTRIBUTE v{CKA_VALUE, longValue.data(), longValue.size()};
  ASSERT_EQ(CII_ModifyAttributeList(&v, privObject, 1), CKR_OK);
  EXPECT_EQ(CII_ECCPriKeyObjectToPriKey(privObject, &privBack), CKR_KEY_SIZE_RANGE);
}

TEST(OperationContext, InnerContextByOperationAndMechanism) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_CLASS keyClass;
    OperationKind op;
    size_t index;  // the alternative of InnerContext
    bool rsaPublic, rsaPrivate, sm2Public, sm2Private;
  };
  // `index` is the InnerContext alternative chosen by mechanism and operation. CKM_RSA_PKCS with a
  // secret key still gets alternative 1 but no key buffer. CKM_IDEA_CBC falls to alternative 0.
  // Sign and verify use alternative 8, whose key buffer depends on the mechanism: SHA256_RSA_PKCS
  // signing gets rsaPrivate, RSA_PKCS verifying gets rsaPublic, and SM3_ECSM2 gets none.
  const Case cases[] = {
      {CKM_SM4_CBC, 0, kOpEncrypt, 6, false, false, false, false},
      {CKM_RSA_PKCS, CKO_PUBLIC_KEY, kOpEncrypt, 1, true, false, false, false},
      {CKM_RSA_X_509, CKO_PRIVATE_KEY, kOpDecrypt, 1, false, true, false, false},
      {CKM_ECSM2, CKO_PUBLIC_KEY, kOpEncrypt, 1, false, false, true, false},
      {CKM_ECSM2, CKO_PRIVATE_KEY, kOpDecrypt, 1, false, false, false, true},
      {CKM_RSA_PKCS, CKO_SECRET_KEY, kOpEncrypt, 1, false, false, false, false},
      {CKM_RC2_CBC, 0, kOpEncrypt, 2, false, false, false, false},
      {CKM_RC4, 0, kOpDecrypt, 3, false, false, false, false},
      {CKM_DES_CBC_PAD, 0, kOpEncrypt, 4, false, false, false, false},
      {CKM_DES3_ECB, 0, kOpDecrypt, 5, false, false, false, false},
      {CKM_AES_CBC, 0, kOpEncrypt, 9, false, false, false, false},
      {CKM_IDEA_CBC, 0, kOpEncrypt, 0, false, false, false, false},
      {CKM_SHA256, 0, kOpDigest, 7, false, false, false, false},
      {CKM_SHA256_RSA_PKCS, 0, kOpSign, 8, false, true, false, false},
      {CKM_RSA_PKCS, 0, kOpVerify, 8, true, false, false, false},
      {CKM_SM3_ECSM2, 0, kOpSign, 8, false, false, false, false},
  };
  for (const Case& c : cases) {
    OperationCtxPtr ctx;
    ASSERT_EQ(CII_MallocCtx(c.mechanism, &ctx, c.keyClass, c.op), CKR_OK);
    EXPECT_EQ(ctx->mechanism, c.mechanism);
    EXPECT_EQ(ctx->device, nullptr);
    EXPECT_EQ(ctx->inner.index(), c.index) << std::hex << c.mechanism;
    // as<T> gives null unless T is the held alternative; for a SignContext the checks use its
    // embedded key context.
    const KeyContext* key = ctx->as<KeyContext>();
    if (const SignContext* sign = ctx->as<SignContext>()) key = &sign->key;
    if (key != nullptr) {
      EXPECT_EQ(key->rsaPublic != nullptr, c.rsaPublic) << std::hex << c.mechanism;
      EXPECT_EQ(key->rsaPrivate != nullptr, c.rsaPrivate) << std::hex << c.mechanism;
      EXPECT_EQ(key->sm2Public != nullptr, c.sm2Public) << std::hex << c.mechanism;
      EXPECT_EQ(key->sm2Private != nullptr, c.sm2Private) << std::hex << c.mechanism;
      EXPECT_FALSE(key->onContainer());
    }
    // Freeing takes the same operation kind and must also reset the pointer, checked on the next
    // line.
    EXPECT_EQ(CII_FreeCtxAndClear(ctx, c.op), CKR_OK);
    EXPECT_EQ(ctx, nullptr);
  }
}

}  // namespace
