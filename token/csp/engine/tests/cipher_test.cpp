// Encryption and decryption through Dornfel's exports, session keys checked
// against OpenSSL's SM4, DES and triple DES. The engine loads the key into
// the card for each call; the card replaces its least recently made key when
// its 16 slots are full, so any number of calls work.
#include "engine_fixture.h"

#include <openssl/evp.h>

namespace {

using namespace enginetest;

// SM4-ECB with PKCS#7 padding, as OpenSSL does it.
Bytes Sm4Padded(const Bytes& key, const Bytes& data) {
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// DES-EDE (a DES key held twice, or two-key triple DES) with PKCS#7
// padding, ECB or CBC, as OpenSSL does it.
Bytes TripleDesPadded(const Bytes& key, const Bytes& iv, bool cbc, const Bytes& data) {
  Bytes out(data.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(),
                     cbc ? iv.data() : nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

class CipherTest : public KeyPairTest {
 protected:
  // An SM4 key with known bytes (derived from a set hash value), PKCS#5
  // padding on.
  HCRYPTKEY Sm4Key() {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    Bytes value(32);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(0x40 + i);
    EXPECT_TRUE(KivCPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(KivCPDeriveKey(prov_, CALG_SM4, hash, 0, &key));
    const DWORD padding = PKCS5_PADDING;
    EXPECT_TRUE(KivCPSetKeyParam(prov_, key, KP_PADDING, reinterpret_cast<const BYTE*>(&padding), 0));
    sm4Bytes_.assign(value.begin(), value.begin() + 16);
    return key;
  }
  // A key of `algorithm` derived from a set hash value: its bytes are the
  // value's first key-length bytes.
  HCRYPTKEY DerivedKey(ALG_ID algorithm, Bytes* keyBytes, std::size_t keyLength) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    Bytes value(32);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(0x61 + 3 * i);
    EXPECT_TRUE(KivCPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(KivCPDeriveKey(prov_, algorithm, hash, 0, &key));
    KivCPDestroyHash(prov_, hash);
    keyBytes->assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(keyLength));
    return key;
  }
  // Encrypts `data` in place with room `capacity`; the error or 0.
  static std::uint32_t Encrypt(HCRYPTPROV prov, HCRYPTKEY key, BOOL final, Bytes& data,
                               std::size_t capacity, HCRYPTHASH hash = 0) {
    DWORD length = static_cast<DWORD>(data.size());
    data.resize(std::max(capacity, data.size()));
    velk_set_last_error(0);
    const BOOL ok = KivCPEncrypt(prov, key, hash, final, 0, data.data(), &length,
                                 static_cast<DWORD>(capacity));
    if (ok) data.resize(length);
    return ok ? 0 : velk_get_last_error();
  }
  static std::uint32_t Decrypt(HCRYPTPROV prov, HCRYPTKEY key, BOOL final, Bytes& data) {
    DWORD length = static_cast<DWORD>(data.size());
    velk_set_last_error(0);
    const BOOL ok = KivCPDecrypt(prov, key, 0, final, 0, data.data(), &length);
    if (ok) data.resize(length);
    return ok ? 0 : velk_get_last_error();
  }
  Bytes sm4Bytes_;
};

TEST_F(CipherTest, Sm4WithPaddingEqualsOpenSsl) {
  const HCRYPTKEY key = Sm4Key();
  Bytes twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<BYTE>(i);
  Bytes data = twenty;
  EXPECT_EQ(Encrypt(prov_, key, FALSE, data, 64), NTE_BAD_DATA);
  data = twenty;
  ASSERT_EQ(Encrypt(prov_, key, TRUE, data, 64), 0u);
  EXPECT_EQ(data.size(), 32u);
  EXPECT_EQ(data, Sm4Padded(sm4Bytes_, twenty));
  // Any non-zero final is final.
  Bytes again = twenty;
  ASSERT_EQ(Encrypt(prov_, key, 2, again, 64), 0u);
  EXPECT_EQ(again, data);
  ASSERT_EQ(Decrypt(prov_, key, TRUE, data), 0u);
  EXPECT_EQ(data, twenty);
  // Too little room: the length needed, nothing written.
  data = twenty;
  DWORD length = 20;
  data.resize(31, 0xEE);
  EXPECT_FALSE(KivCPEncrypt(prov_, key, 0, TRUE, 0, data.data(), &length, 31));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_LEN);
  EXPECT_EQ(length, 32u);
  // 5000 bytes go to the token in pieces and equal the cipher over the whole.
  Bytes large(5000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7);
  Bytes cipher = large;
  ASSERT_EQ(Encrypt(prov_, key, TRUE, cipher, 5008), 0u);
  EXPECT_EQ(cipher, Sm4Padded(sm4Bytes_, large));
  ASSERT_EQ(Decrypt(prov_, key, TRUE, cipher), 0u);
  EXPECT_EQ(cipher, large);
}

TEST_F(CipherTest, MalformedPaddingIsRefused) {
  const HCRYPTKEY key = Sm4Key();
  struct Case {
    const char* what;
    BYTE last;
    BYTE beforeLast;
  };
  for (const Case& c : {Case{"count above the block", 0x11, 0x11}, Case{"count zero", 0x00, 0x00},
                        Case{"bytes that differ from the count", 0x02, 0x07}}) {
    Bytes plain(32, 0x30);
    plain[31] = c.last;
    plain[30] = c.beforeLast;
    Bytes data = plain;
    ASSERT_EQ(Encrypt(prov_, key, FALSE, data, 32), 0u) << c.what;
    EXPECT_EQ(Decrypt(prov_, key, TRUE, data), NTE_BAD_DATA) << c.what;
  }
}

// DES runs on the token as two-key triple DES with equal halves; triple DES
// with two keys. ECB and CBC (with a set IV), padded, equal OpenSSL's.
TEST_F(CipherTest, DesAndTripleDesRoundTripsEqualOpenSsl) {
  struct Case {
    ALG_ID algorithm;
    DWORD mode;
    std::size_t length;
  };
  const Case cases[] = {{CALG_DES, CRYPT_MODE_CBC, 21},  {CALG_DES, CRYPT_MODE_ECB, 16},
                        {CALG_3DES, CRYPT_MODE_CBC, 40}, {CALG_3DES, CRYPT_MODE_ECB, 5},
                        {CALG_3DES, CRYPT_MODE_CBC, 0}};
  const Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algorithm << " mode " << c.mode << std::dec
                                    << " length " << c.length);
    const bool des = c.algorithm == CALG_DES;
    Bytes keyBytes;
    const HCRYPTKEY key = DerivedKey(c.algorithm, &keyBytes, des ? 8 : 16);
    if (des) keyBytes.insert(keyBytes.end(), keyBytes.begin(), keyBytes.end());
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE*>(&c.mode), 0));
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    Bytes plain(c.length);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(0xA0 + i);
    Bytes data = plain;
    ASSERT_EQ(Encrypt(prov_, key, TRUE, data, c.length + 8), 0u);
    EXPECT_EQ(data, TripleDesPadded(keyBytes, iv, c.mode == CRYPT_MODE_CBC, plain));
    ASSERT_EQ(Decrypt(prov_, key, TRUE, data), 0u);
    EXPECT_EQ(data, plain);
    KivCPDestroyKey(prov_, key);
  }
}

// Every call loads the key once more: twenty calls outrun the card's 16
// session-key slots and still work.
TEST_F(CipherTest, TwentyCipherCallsInARow) {
  const HCRYPTKEY key = Sm4Key();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Bytes plain(static_cast<std::size_t>(i) + 1, static_cast<BYTE>(i));
    Bytes data = plain;
    ASSERT_EQ(Encrypt(prov_, key, TRUE, data, 32), 0u);
    EXPECT_EQ(data, Sm4Padded(sm4Bytes_, plain));
  }
  Bytes data(10, 0x33);
  ASSERT_EQ(Encrypt(prov_, key, TRUE, data, 32), 0u);
  ASSERT_EQ(Decrypt(prov_, key, TRUE, data), 0u);
  EXPECT_EQ(data, Bytes(10, 0x33));
}

TEST_F(CipherTest, DesInOfbIsRefusedByTheToken) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, CALG_DES, 0, &key));
  const DWORD ofb = CRYPT_MODE_OFB;
  ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE*>(&ofb), 0));
  Bytes data(16, 1);
  EXPECT_EQ(Encrypt(prov_, key, FALSE, data, 16), NTE_FAIL);
  EXPECT_NE(Log().find("SKF_SetSymmKey()][0xa000044]"), std::string::npos);
}

TEST_F(CipherTest, RsaRoundTripWithTheExchangeKey) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_KEYEXCHANGE, 0, &pair));
  Bytes data(118, 0x5A);
  EXPECT_EQ(Encrypt(prov_, pair, TRUE, data, 128), NTE_BAD_DATA);
  Bytes plain(117);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i + 3);
  data = plain;
  ASSERT_EQ(Encrypt(prov_, pair, TRUE, data, 128), 0u);
  EXPECT_EQ(data.size(), 128u);
  ASSERT_EQ(Decrypt(prov_, pair, TRUE, data), 0u);
  EXPECT_EQ(data, plain);
  // A ciphertext longer than the modulus.
  Bytes longer(129, 1);
  EXPECT_EQ(Decrypt(prov_, pair, TRUE, longer), NTE_BAD_DATA);
}

TEST_F(CipherTest, Sm2RoundTripAndMalformedRecords) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(sm2Prov_, CALG_SM2_KEYX, 0, &pair));
  const Bytes plain = {'r', 'o', 'a', 'd', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Bytes data = plain;
  ASSERT_EQ(Encrypt(sm2Prov_, pair, TRUE, data, 612), 0u);
  EXPECT_EQ(data.size(), 164u + plain.size());
  Bytes record = data;
  ASSERT_EQ(Decrypt(sm2Prov_, pair, TRUE, data), 0u);
  EXPECT_EQ(data, plain);
  Bytes tooLong(257, 1);
  EXPECT_EQ(Encrypt(sm2Prov_, pair, TRUE, tooLong, 612), NTE_BAD_DATA);
  // A record whose cipher length reaches past the data.
  record[160] = static_cast<BYTE>(plain.size() + 1);
  EXPECT_EQ(Decrypt(sm2Prov_, pair, TRUE, record), NTE_BAD_DATA);
  Bytes header(100, 0);
  EXPECT_EQ(Decrypt(sm2Prov_, pair, TRUE, header), NTE_BAD_DATA);
}

TEST_F(CipherTest, EncryptionFeedsTheHashWithThePlaintext) {
  const HCRYPTKEY key = Sm4Key();
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(KivCPCreateHash(prov_, CALG_SHA1, 0, 0, &hash));
  Bytes data = {'a', 'b', 'c'};
  ASSERT_EQ(Encrypt(prov_, key, TRUE, data, 16, hash), 0u);
  Bytes value(20);
  DWORD length = 20;
  ASSERT_TRUE(KivCPGetHashParam(prov_, hash, HP_HASHVAL, value.data(), &length, 0));
  const Bytes abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                     0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(value, abc);
}

}  // namespace
