// Session keys derived from a hash value, and session keys fed to a hash.
#include "engine_fixture.h"

#include <algorithm>

namespace {

using namespace enginetest;

// Each test holds a verify context on a token in reader 0, plus a 32-byte value that Base() sets
// as a finished SHA-256 value.
class DeriveTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Insert(Reader(0));
    ASSERT_EQ(Acquire(&prov_, nullptr, CRYPT_VERIFYCONTEXT), 0u);
    // The bytes are 1, 2, …, 32, all distinct, so truncation and reversal of the key bytes are
    // visible in the digests.
    for (std::size_t i = 0; i < value_.size(); ++i) value_[i] = static_cast<BYTE>(i + 1);
  }
  void TearDown() override {
    if (prov_ != 0) KivCPReleaseContext(prov_, 0);
    EngineTest::TearDown();
  }
  // A SHA-256 hash finished with value_.
  HCRYPTHASH Base() {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    EXPECT_TRUE(KivCPSetHashParam(prov_, hash, HP_HASHVAL, value_.data(), 0));
    return hash;
  }
  Bytes Sha1Of(const Bytes& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(KivCPHashData(prov_, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    return ValueOf(hash);
  }
  // Reads HP_HASHVAL into a 64-byte buffer and trims it to the returned length, or returns empty
  // on failure. The provider argument is 0 because the hash is looked up by its handle.
  static Bytes ValueOf(HCRYPTHASH hash) {
    Bytes out(64);
    DWORD length = static_cast<DWORD>(out.size());
    if (!KivCPGetHashParam(0, hash, HP_HASHVAL, out.data(), &length, 0)) return {};
    out.resize(length);
    return out;
  }
  // SHA-1 over the session key's bytes as HashSessionKey feeds them.
  Bytes HashedKey(HCRYPTKEY key, DWORD flags) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, CALG_SHA1, 0, 0, &hash));
    // Returns empty when HashSessionKey refuses, so the digest comparison fails visibly.
    if (!KivCPHashSessionKey(prov_, hash, key, flags)) return {};
    return ValueOf(hash);
  }
  HCRYPTPROV prov_ = 0;
  Bytes value_ = Bytes(32);
};

// The derived key is the first keyLength bytes of the hash value: 16 for SM4 and 3DES, 8 for DES.
// HashSessionKey with flag 1 feeds those bytes in stored order and with flag 0 reversed. For DES,
// flag 0 hashes 08 07 … 01.
TEST_F(DeriveTest, KeyBytesComeFromTheValueAndAreHashedInEitherOrder) {
  struct Case {
    ALG_ID algorithm;
    std::size_t keyLength;
  };
  for (const Case& c : {Case{CALG_SM4, 16}, Case{CALG_3DES, 16}, Case{CALG_DES, 8}}) {
    SCOPED_TRACE(c.algorithm);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(KivCPDeriveKey(prov_, c.algorithm, Base(), 0, &key));
    const Bytes stored(value_.begin(), value_.begin() + static_cast<long>(c.keyLength));
    Bytes reversed = stored;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(HashedKey(key, 1), Sha1Of(stored));
    EXPECT_EQ(HashedKey(key, 0), Sha1Of(reversed));
  }
}

TEST_F(DeriveTest, Refusals) {
  HCRYPTKEY key = 0;
  const HCRYPTHASH base = Base();
  struct Case {
    const char* what;
    ALG_ID algorithm;
    HCRYPTHASH hash;
    DWORD flags;
    std::uint32_t error;
  };
  // The RSA signature algorithm, an unknown hash handle and CRYPT_USER_PROTECTED each fail with
  // their own error, and the error is cleared before each case.
  for (const Case& c : {Case{"key pair algorithm", CALG_RSA_SIGN, base, 0, NTE_BAD_ALGID},
                        Case{"unknown hash", CALG_SM4, 0x515151, 0, NTE_BAD_HASH},
                        Case{"unknown flag", CALG_SM4, base, CRYPT_USER_PROTECTED, NTE_BAD_FLAGS}}) {
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPDeriveKey(prov_, c.algorithm, c.hash, c.flags, &key)) << c.what;
    EXPECT_EQ(velk_get_last_error(), c.error) << c.what;
  }
  // A derivation finishes an open hash.
  HCRYPTHASH open = 0;
  // An SM3 hash with no data fed can still serve as a derivation base.
  ASSERT_TRUE(KivCPCreateHash(prov_, CALG_SM3, 0, 0, &open));
  ASSERT_TRUE(KivCPDeriveKey(prov_, CALG_SM4, open, 0, &key));
  const BYTE byte = 1;
  EXPECT_FALSE(KivCPHashData(prov_, open, &byte, 1, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
  // Feeding a key to a finished hash, or a key that is not a session key.
  EXPECT_FALSE(KivCPHashSessionKey(prov_, open, key, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
  HCRYPTHASH fresh = 0;
  ASSERT_TRUE(KivCPCreateHash(prov_, CALG_SHA1, 0, 0, &fresh));
  // Flags 0 and 1 are the orders accepted; 2 is refused with NTE_BAD_FLAGS.
  EXPECT_FALSE(KivCPHashSessionKey(prov_, fresh, key, 2));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
  // A hand-built 84-byte PUBLICKEYBLOB is imported to get a key that is not a session key, and
  // HashSessionKey refuses it with NTE_BAD_KEY.
  Bytes sm2(84, 0);
  sm2[0] = PUBLICKEYBLOB, sm2[1] = 2, sm2[5] = 0x2E;
  sm2[8] = 'E', sm2[9] = 'C', sm2[10] = 'C', sm2[11] = '1', sm2[12] = 32;
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(KivCPImportKey(prov_, sm2.data(), 84, 0, 0, &pub));
  EXPECT_FALSE(KivCPHashSessionKey(prov_, fresh, pub, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
}

}  // namespace
