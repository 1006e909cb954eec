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

// A message in pieces is one CBC chain: the pieces together equal CBC over
// the whole, in either direction, and a final piece brings the key's IV back.
TEST_F(CipherTest, CbcChainsAcrossPieces) {
  struct Case {
    ALG_ID algorithm;
    std::size_t first;   // encrypted without the final flag
    std::size_t second;  // encrypted as the final piece
    std::size_t decryptFirst;
  };
  const Case cases[] = {{CALG_3DES, 32, 32, 40}, {CALG_DES, 8, 13, 8}, {CALG_3DES, 16, 0, 8}};
  const Bytes iv = {1, 3, 5, 7, 9, 11, 13, 15};
  const DWORD cbc = CRYPT_MODE_CBC;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algorithm << std::dec << " " << c.first << "+" << c.second);
    const bool des = c.algorithm == CALG_DES;
    Bytes keyBytes;
    const HCRYPTKEY key = DerivedKey(c.algorithm, &keyBytes, des ? 8 : 16);
    if (des) keyBytes.insert(keyBytes.end(), keyBytes.begin(), keyBytes.end());
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE*>(&cbc), 0));
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    const DWORD padding = PKCS5_PADDING;
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_PADDING, reinterpret_cast<const BYTE*>(&padding), 0));
    Bytes plain(c.first + c.second);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(0x11 * i + 5);
    const Bytes whole = TripleDesPadded(keyBytes, iv, true, plain);

    Bytes first(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.first));
    Bytes second(plain.begin() + static_cast<std::ptrdiff_t>(c.first), plain.end());
    ASSERT_EQ(Encrypt(prov_, key, FALSE, first, c.first), 0u);
    ASSERT_EQ(Encrypt(prov_, key, TRUE, second, c.second + 8), 0u);
    Bytes pieces = first;
    pieces.insert(pieces.end(), second.begin(), second.end());
    EXPECT_EQ(pieces, whole);

    Bytes in1(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.decryptFirst));
    Bytes in2(whole.begin() + static_cast<std::ptrdiff_t>(c.decryptFirst), whole.end());
    ASSERT_EQ(Decrypt(prov_, key, FALSE, in1), 0u);
    ASSERT_EQ(Decrypt(prov_, key, TRUE, in2), 0u);
    in1.insert(in1.end(), in2.begin(), in2.end());
    EXPECT_EQ(in1, plain);

    // After the final piece the next message starts from the key's IV.
    Bytes again = plain;
    ASSERT_EQ(Encrypt(prov_, key, TRUE, again, plain.size() + 8), 0u);
    EXPECT_EQ(again, whole);
    KivCPDestroyKey(prov_, key);
  }
}

// Setting the IV in the middle of a message starts a new one from that IV.
TEST_F(CipherTest, SettingTheIvRestartsTheChain) {
  Bytes keyBytes;
  const HCRYPTKEY key = DerivedKey(CALG_3DES, &keyBytes, 16);
  const DWORD cbc = CRYPT_MODE_CBC;
  ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE*>(&cbc), 0));
  const Bytes iv = {8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
  Bytes piece(16, 0x42);
  ASSERT_EQ(Encrypt(prov_, key, FALSE, piece, 16), 0u);
  ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
  const Bytes plain(16, 0x24);
  Bytes data = plain;
  ASSERT_EQ(Encrypt(prov_, key, TRUE, data, 24), 0u);
  EXPECT_EQ(data, TripleDesPadded(keyBytes, iv, true, plain));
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

// A call refused for a short buffer hashes nothing: the retry with room
// hashes the plaintext once. Session, RSA and SM2 keys alike.
TEST_F(CipherTest, ARefusedEncryptionLeavesTheHashAlone) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY rsa = 0, sm2 = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_KEYEXCHANGE, 0, &rsa));
  ASSERT_TRUE(KivCPGenKey(sm2Prov_, CALG_SM2_KEYX, 0, &sm2));
  struct Case {
    const char* what;
    HCRYPTPROV prov;
    HCRYPTKEY key;
    std::size_t shortBuffer;
    std::size_t room;
  };
  const Case cases[] = {{"SM4", prov_, Sm4Key(), 8, 16}, {"RSA", prov_, rsa, 100, 128},
                        {"SM2", sm2Prov_, sm2, 200, 612}};
  const Bytes abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                     0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(KivCPCreateHash(c.prov, CALG_SHA1, 0, 0, &hash));
    Bytes data = {'a', 'b', 'c'};
    EXPECT_EQ(Encrypt(c.prov, c.key, TRUE, data, c.shortBuffer, hash), NTE_BAD_LEN);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 3), (Bytes{'a', 'b', 'c'}));
    data.resize(3);
    ASSERT_EQ(Encrypt(c.prov, c.key, TRUE, data, c.room, hash), 0u);
    Bytes value(20);
    DWORD length = 20;
    ASSERT_TRUE(KivCPGetHashParam(c.prov, hash, HP_HASHVAL, value.data(), &length, 0));
    EXPECT_EQ(value, abc);
    KivCPDestroyHash(c.prov, hash);
  }
}

}  // namespace
