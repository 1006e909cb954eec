// Hash objects through Dornfel's exports.
#include "engine_fixture.h"

namespace {

using namespace enginetest;

// Writes two lowercase hex digits per byte, high nibble first, so {0x0A, 0xFF} becomes "0aff".
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Each test holds a verify context prov_, which owns the hashes that Create makes, on a token with
// container "A".
class HashTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Insert(Reader(0), TokenSetup{.containers = {"A"}});
    ASSERT_EQ(Acquire(&prov_, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  }
  void TearDown() override {
    if (prov_ != 0) KivCPReleaseContext(prov_, 0);
    EngineTest::TearDown();
  }
  HCRYPTHASH Create(ALG_ID algorithm) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov_, algorithm, 0, 0, &hash));
    return hash;
  }
  // Feed and Value pass provider 0; the engine finds the hash by its handle alone.
  static bool Feed(HCRYPTHASH hash, const std::string& text) {
    return KivCPHashData(0, hash, reinterpret_cast<const BYTE*>(text.data()),
                         static_cast<DWORD>(text.size()), 0);
  }
  static std::string Value(HCRYPTHASH hash) {
    Bytes value(64);
    DWORD length = static_cast<DWORD>(value.size());
    // "(error)" makes a failed read show up in the comparison instead of as an empty string.
    if (!KivCPGetHashParam(0, hash, HP_HASHVAL, value.data(), &length, 0)) return "(error)";
    value.resize(length);
    return Hex(value);
  }
  HCRYPTPROV prov_ = 0;
};

TEST_F(HashTest, CreationRefusals) {
  HCRYPTHASH hash = 0;
  struct Case {
    HCRYPTPROV prov;
    ALG_ID algorithm;
    DWORD flags;
    std::uint32_t error;
  };
  // SHA-384 is not offered (NTE_BAD_ALGID), flags 1 gives NTE_BAD_FLAGS and an unknown provider
  // gives NTE_BAD_UID.
  for (const Case& c : {Case{prov_, CALG_SHA_384, 0, NTE_BAD_ALGID},
                        Case{prov_, CALG_SHA1, 1, NTE_BAD_FLAGS},
                        Case{0x7777, CALG_SHA1, 0, NTE_BAD_UID}}) {
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPCreateHash(c.prov, c.algorithm, 0, c.flags, &hash));
    EXPECT_EQ(velk_get_last_error(), c.error);
  }
}

TEST_F(HashTest, AbcPerAlgorithmReadTwice) {
  struct Case {
    ALG_ID algorithm;
    DWORD size;
    const char* abc;
  };
  const Case cases[] = {
      {CALG_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
      {CALG_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA_256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CALG_SM3, 32, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const HCRYPTHASH hash = Create(c.algorithm);
    // Feeding "a", an empty chunk and "bc" must give the known digest of "abc", so an empty chunk
    // is accepted and adds nothing.
    EXPECT_TRUE(Feed(hash, "a"));
    EXPECT_TRUE(Feed(hash, ""));
    EXPECT_TRUE(Feed(hash, "bc"));
    EXPECT_EQ(Value(hash), c.abc);
    // A second read returns the same value. After the first read the object is finished, so the
    // later "more" is refused with NTE_BAD_HASH_STATE.
    EXPECT_EQ(Value(hash), c.abc);
    // Both reads reuse word and length, since HP_HASHSIZE (in bytes) and HP_ALGID are each four
    // bytes.
    DWORD word = 0, length = 4;
    EXPECT_TRUE(KivCPGetHashParam(0, hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&word), &length, 0));
    EXPECT_EQ(word, c.size);
    EXPECT_TRUE(KivCPGetHashParam(0, hash, HP_ALGID, reinterpret_cast<BYTE*>(&word), &length, 0));
    EXPECT_EQ(word, c.algorithm);
    velk_set_last_error(0);
    EXPECT_FALSE(Feed(hash, "more"));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
    EXPECT_TRUE(KivCPDestroyHash(prov_, hash));
  }
}

TEST_F(HashTest, ShortBufferFinishesTheObject) {
  const HCRYPTHASH hash = Create(CALG_SHA1);
  ASSERT_TRUE(Feed(hash, "abc"));
  Bytes small(10, 0xEE);
  DWORD length = 10;
  velk_set_last_error(0);
  // A 10-byte buffer for the 20-byte SHA-1 value fails with ERROR_MORE_DATA and sets length to 20.
  // The buffer is left unwritten, yet the object is finished: more data is refused and a full read
  // still gives the "abc" digest.
  EXPECT_FALSE(KivCPGetHashParam(0, hash, HP_HASHVAL, small.data(), &length, 0));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(small, Bytes(10, 0xEE));
  EXPECT_FALSE(Feed(hash, "d"));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
  EXPECT_EQ(Value(hash), "a9993e364706816aba3e25717850c26c9cd0d89d");
  length = 4;
  // A bad flag reports NTE_BAD_FLAGS and sets length to 0; parameter 3 is refused with
  // NTE_BAD_TYPE.
  EXPECT_FALSE(KivCPGetHashParam(0, hash, HP_HASHVAL, nullptr, &length, 1));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
  EXPECT_EQ(length, 0u);
  length = 4;
  EXPECT_FALSE(KivCPGetHashParam(0, hash, 3, nullptr, &length, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_TYPE);
}

TEST_F(HashTest, SetHashValueFinishesWithTheGivenValue) {
  const HCRYPTHASH hash = Create(CALG_SM3);
  Bytes value(32);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  // The 32 bytes 0..31 become the value as given and finish the object, so later data is refused.
  EXPECT_TRUE(KivCPSetHashParam(0, hash, HP_HASHVAL, value.data(), 0));
  EXPECT_EQ(Value(hash), Hex(value));
  EXPECT_FALSE(Feed(hash, "abc"));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
  // Only HP_HASHVAL can be set, and only with flags 0.
  EXPECT_FALSE(KivCPSetHashParam(0, hash, HP_HASHSIZE, value.data(), 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_TYPE);
  EXPECT_FALSE(KivCPSetHashParam(0, hash, HP_HASHVAL, value.data(), 1));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
}

TEST_F(HashTest, DuplicateContinuesOnItsOwn) {
  const HCRYPTHASH hash = Create(CALG_SHA_256);
  ASSERT_TRUE(Feed(hash, "ab"));
  HCRYPTHASH copy = 0;
  // After the duplicate, the original gets "c" and the copy gets "x". Matching the digests of
  // "abc" and "abx" shows the two states advance separately.
  ASSERT_TRUE(KivCPDuplicateHash(prov_, hash, nullptr, 0, &copy));
  ASSERT_TRUE(Feed(hash, "c"));
  ASSERT_TRUE(Feed(copy, "x"));
  EXPECT_EQ(Value(hash), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The copy holds "ab" and its own "x" only.
  HCRYPTHASH fresh = Create(CALG_SHA_256);
  ASSERT_TRUE(Feed(fresh, "abx"));
  EXPECT_EQ(Value(copy), Value(fresh));
  DWORD reserved = 0;
  velk_set_last_error(0);
  // A non-null reserved pointer is refused with NTE_BAD_FLAGS.
  EXPECT_FALSE(KivCPDuplicateHash(prov_, hash, &reserved, 0, &copy));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
}

TEST_F(HashTest, OwnerTestsAndReleasedContexts) {
  HCRYPTPROV other = 0;
  ASSERT_EQ(Acquire(&other, "A", 0), 0u);
  const HCRYPTHASH hash = Create(CALG_MD5);
  velk_set_last_error(0);
  // A context that does not own the hash cannot destroy or duplicate it (NTE_FAIL), and the hash
  // stays usable through its owner.
  EXPECT_FALSE(KivCPDestroyHash(other, hash));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  HCRYPTHASH copy = 0;
  EXPECT_FALSE(KivCPDuplicateHash(other, hash, nullptr, 0, &copy));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  EXPECT_TRUE(Feed(hash, "still there"));
  // Releasing the owner drops its hashes; the other context's stay.
  HCRYPTHASH kept = 0;
  ASSERT_TRUE(KivCPCreateHash(other, CALG_SHA1, 0, 0, &kept));
  ASSERT_TRUE(KivCPReleaseContext(prov_, 0));
  // Zeroing prov_ keeps TearDown from releasing it a second time.
  prov_ = 0;
  EXPECT_FALSE(Feed(hash, "gone"));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH);
  EXPECT_TRUE(Feed(kept, "abc"));
  // An unknown handle and a second destroy of the same hash both fail with NTE_BAD_HASH.
  EXPECT_FALSE(KivCPDestroyHash(other, 0x424242));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH);
  EXPECT_TRUE(KivCPDestroyHash(other, kept));
  EXPECT_FALSE(KivCPDestroyHash(other, kept));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH);
  EXPECT_TRUE(KivCPReleaseContext(other, 0));
}

}  // namespace
