// Provider parameters through Dornfel's exports: the two-call rules of each
// PP_ value, the enumerations (positions per context) and the PINs given.
#include "engine_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace enginetest;

class ProvParamTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Three containers with the acquired one in the middle, so enumeration results can be told
    // apart from the current container's name.
    Insert(Reader(0), TokenSetup{.containers = {"A", "Bee", "C"}});
    ASSERT_EQ(Acquire(&prov_, "Bee", 0), 0u);
  }
  void TearDown() override {
    // prov_ stays 0 when the acquisition in SetUp fails, and then nothing is released.
    if (prov_ != 0) KivCPReleaseContext(prov_, 0);
    EngineTest::TearDown();
  }

  struct Answer {
    BOOL ok;
    std::uint32_t error;  // when not ok
    DWORD length;
    Bytes data;
  };
  // One GetProvParam call with a buffer of `capacity` bytes (-1: none).
  Answer Get(DWORD param, int capacity, DWORD flags = 0, HCRYPTPROV prov = 0) {
    // The buffer is filled with 0xCC so bytes the call leaves alone stay visible. Capacity -1
    // passes a null buffer and a length of 0, which makes a size query. The whole buffer is
    // returned, not only `length` bytes.
    Answer a{};
    Bytes buffer(capacity < 0 ? 0 : static_cast<std::size_t>(capacity), 0xCC);
    a.length = capacity < 0 ? 0 : static_cast<DWORD>(capacity);
    velk_set_last_error(0);
    a.ok = KivCPGetProvParam(prov != 0 ? prov : prov_, param,
                             capacity < 0 ? nullptr : buffer.data(), &a.length, flags);
    a.error = a.ok ? 0 : velk_get_last_error();
    a.data = buffer;
    return a;
  }

  HCRYPTPROV prov_ = 0;
};

Bytes Text(const std::string& text, bool nul) {
  Bytes bytes(text.begin(), text.end());
  if (nul) bytes.push_back(0);
  return bytes;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Four bytes least significant first, the form in which DWORD parameters are compared.
Bytes Le(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

TEST_F(ProvParamTest, EachParameterWithoutShortAndExactBuffers) {
  struct Case {
    const char* what;
    DWORD param;
    DWORD query;     // the length a size query answers
    int shortBuffer; // a buffer refused with ERROR_MORE_DATA (query again as length)
    int exact;       // the smallest buffer accepted
    DWORD written;   // length after the copy
    Bytes content;   // the bytes written
  };
  // For PP_NAME the 15 characters plus a terminator make 16 bytes, yet the query answers 17 and a
  // 16-byte buffer is refused. A 17-byte buffer then reports 16 written and keeps 0xCC in its last
  // byte.
  const std::string name = "LQT Corvane CSP";
  // For "Bee", queries answer 4 and a 4-byte buffer is needed, but the reported written length is
  // 3, leaving out the terminator. PP_KEYSET_SEC_DESCR copies its 19 characters without any
  // terminator.
  const Case cases[] = {
      {"PP_IMPTYPE", PP_IMPTYPE, 4, 3, 4, 4, Le(3)},
      {"PP_VERSION", PP_VERSION, 4, 3, 4, 4, Le(0x200)},
      {"PP_PROVTYPE", PP_PROVTYPE, 4, 3, 4, 4, Le(1)},
      {"PP_KEYSET_TYPE", PP_KEYSET_TYPE, 4, 3, 4, 4, Le(0x20)},
      {"PP_SIG_KEYSIZE_INC", PP_SIG_KEYSIZE_INC, 4, 3, 4, 4, Le(64)},
      {"PP_KEYX_KEYSIZE_INC", PP_KEYX_KEYSIZE_INC, 4, 1, 4, 4, Le(64)},
      {"PP_KEYSPEC", PP_KEYSPEC, 4, 3, 4, 4, Le(3)},
      // The name: a buffer of its length plus 1 is refused.
      {"PP_NAME", PP_NAME, 17, 16, 17, 16, Concat(Text(name, true), {0xCC})},
      {"PP_CONTAINER", PP_CONTAINER, 4, 3, 4, 3, Text("Bee", true)},
      {"PP_UNIQUE_CONTAINER", PP_UNIQUE_CONTAINER, 4, 3, 4, 3, Text("Bee", true)},
      {"PP_KEYSET_SEC_DESCR", PP_KEYSET_SEC_DESCR, 19, 18, 19, 19,
       Text("Hardware based CSP.", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three calls per parameter: a size query, then a buffer one short that must fail with
    // ERROR_MORE_DATA, report the query length and leave every byte 0xCC, then the exact buffer.
    const Answer query = Get(c.param, -1);
    EXPECT_TRUE(query.ok);
    EXPECT_EQ(query.length, c.query);
    const Answer tooShort = Get(c.param, c.shortBuffer);
    EXPECT_FALSE(tooShort.ok);
    EXPECT_EQ(tooShort.error, ERROR_MORE_DATA);
    EXPECT_EQ(tooShort.length, c.query);
    EXPECT_EQ(tooShort.data, Bytes(static_cast<std::size_t>(c.shortBuffer), 0xCC));
    const Answer exact = Get(c.param, c.exact);
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.length, c.written);
    ASSERT_EQ(exact.data.size(), c.content.size());
    EXPECT_EQ(exact.data, c.content);
  }
  // PP_USE_HARDWARE_RNG succeeds and reports a length of 0.
  const Answer rng = Get(PP_USE_HARDWARE_RNG, 8);
  EXPECT_TRUE(rng.ok);
  EXPECT_EQ(rng.length, 0u);
  // An unknown parameter number is refused with NTE_BAD_TYPE.
  const Answer unknown = Get(99, 64);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, NTE_BAD_TYPE);
}

// A buffer copy that includes the terminator, checked byte for byte.
TEST_F(ProvParamTest, NamesAreCopiedWithTheirTerminator) {
  Bytes buffer(32, 0xCC);
  DWORD length = static_cast<DWORD>(buffer.size());
  ASSERT_TRUE(KivCPGetProvParam(prov_, PP_NAME, buffer.data(), &length, 0));
  // Length 16 counts the terminator after the 15 characters. For PP_CONTAINER below, length 3
  // leaves it out, although the NUL is still written at index 3 and index 4 stays untouched.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "LQT Corvane CSP");
  std::fill(buffer.begin(), buffer.end(), 0xCC);
  length = static_cast<DWORD>(buffer.size());
  ASSERT_TRUE(KivCPGetProvParam(prov_, PP_CONTAINER, buffer.data(), &length, 0));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{'B', 'e', 'e', 0, 0xCC}));
}

TEST_F(ProvParamTest, AlgorithmEnumeration) {
  const ALG_ID expected[] = {CALG_RSA_KEYX, CALG_RSA_SIGN, CALG_SM2_KEYX, CALG_SM2_SIGN,
                             CALG_SHA1,     CALG_MD5,      CALG_DES,      CALG_3DES,
                             CALG_SM1,      CALG_SM4,      CALG_SM3,      CALG_SHA_256};
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "PP_ENUMALGS_EX" : "PP_ENUMALGS");
    const DWORD param = ex ? PP_ENUMALGS_EX : PP_ENUMALGS;
    // 32 is the size of PROV_ENUMALGS: three DWORDs plus a 20-byte name. 88 is the size of
    // PROV_ENUMALGS_EX: six DWORDs, the 20-byte name, a long-name length and a 40-byte long name.
    const int size = ex ? 88 : 32;
    std::vector<ALG_ID> seen;
    for (int row = 0; row < 12; ++row) {
      // A size query between two rows uses none up.
      const Answer query = Get(param, -1, row == 0 ? CRYPT_FIRST : 0);
      EXPECT_EQ(query.length, static_cast<DWORD>(size));
      const Answer a = Get(param, size, row == 0 ? CRYPT_FIRST : 0);
      ASSERT_TRUE(a.ok) << row;
      EXPECT_EQ(a.length, static_cast<DWORD>(size));
      ALG_ID id = 0;
      // The algorithm id is the first DWORD of either row layout.
      std::memcpy(&id, a.data.data(), 4);
      seen.push_back(id);
    }
    EXPECT_EQ(seen, std::vector<ALG_ID>(std::begin(expected), std::end(expected)));
    // After the twelve rows the next call fails with ERROR_NO_MORE_ITEMS and length 0.
    const Answer end = Get(param, size);
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.error, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(end.length, 0u);
    // After the end the next call starts again.
    ALG_ID id = 0;
    std::memcpy(&id, Get(param, size).data.data(), 4);
    EXPECT_EQ(id, CALG_RSA_KEYX);
    // A too-short buffer uses its row up.
    const Answer tooShort = Get(param, size - 1);
    EXPECT_EQ(tooShort.error, ERROR_MORE_DATA);
    std::memcpy(&id, Get(param, size).data.data(), 4);
    EXPECT_EQ(id, CALG_SM2_KEYX);
    // Flag value 2 is refused; only 0 and CRYPT_FIRST move through this list.
    EXPECT_EQ(Get(param, size, 2).error, NTE_BAD_FLAGS);
  }
  // The EX row: lengths and names.
  PROV_ENUMALGS_EX row{};
  DWORD length = sizeof row;
  ASSERT_TRUE(KivCPGetProvParam(prov_, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&row), &length,
                                CRYPT_FIRST));
  // All three RSA lengths are fixed at 1024, and dwNameLen 8 matches the eight characters of
  // "RSA_KEYX".
  EXPECT_EQ(row.dwDefaultLen, 1024u);
  EXPECT_EQ(row.dwMinLen, 1024u);
  EXPECT_EQ(row.dwMaxLen, 1024u);
  EXPECT_EQ(row.dwProtocols, 4u);
  EXPECT_EQ(row.dwNameLen, 8u);
  EXPECT_STREQ(row.szLongName, "RSA_KEYX");
}

TEST_F(ProvParamTest, ContainerEnumeration) {
  // A size query with CRYPT_FIRST asks nothing of the token.
  sim_.enableTrace(Reader(0));
  // A CRYPT_FIRST size query answers 65 without any card traffic; 65 is also the buffer size used
  // below.
  EXPECT_EQ(Get(PP_ENUMCONTAINERS, -1, CRYPT_FIRST).length, 65u);
  EXPECT_TRUE(sim_.trace(Reader(0)).empty());
  auto name = [&](DWORD flags) {
    const Answer a = Get(PP_ENUMCONTAINERS, 65, flags);
    // The reported length covers the name without its terminator, so "A" comes back with length 1.
    return a.ok ? std::string(a.data.begin(), a.data.begin() + a.length)
                : "error " + std::to_string(a.error);
  };
  EXPECT_EQ(name(CRYPT_FIRST), "A");
  EXPECT_EQ(name(CRYPT_NEXT), "Bee");
  EXPECT_EQ(name(CRYPT_NEXT), "C");
  // 259 is ERROR_NO_MORE_ITEMS. A further CRYPT_NEXT after the end still reports length 0.
  EXPECT_EQ(name(CRYPT_NEXT), "error 259");
  EXPECT_EQ(Get(PP_ENUMCONTAINERS, 65, CRYPT_NEXT).length, 0u);
  EXPECT_NE(Log().find("KivCPGetProvParam_Api-->ContainerNum"), std::string::npos);
  // dwFlags 0 always gives the first name.
  EXPECT_EQ(name(0), "A");
  EXPECT_EQ(name(0), "A");
  // A size query with CRYPT_NEXT moves on too ("Bee"); then a buffer too
  // short for the third name.
  EXPECT_EQ(Get(PP_ENUMCONTAINERS, -1, CRYPT_NEXT).length, 4u);
  const Answer tooShort = Get(PP_ENUMCONTAINERS, 1, CRYPT_NEXT);
  EXPECT_EQ(tooShort.error, ERROR_MORE_DATA);
  EXPECT_EQ(tooShort.length, 2u);  // the third name, "C", with its terminator
  // Flag value 7 is refused with NTE_BAD_FLAGS.
  EXPECT_EQ(Get(PP_ENUMCONTAINERS, 65, 7).error, NTE_BAD_FLAGS);
}

TEST_F(ProvParamTest, EnumerationPositionsBelongToTheirContext) {
  HCRYPTPROV other = 0;
  ASSERT_EQ(Acquire(&other, "A", 0), 0u);
  auto algorithm = [&](HCRYPTPROV prov, DWORD flags) {
    const Answer a = Get(PP_ENUMALGS, 32, flags, prov);
    ALG_ID id = 0;
    if (a.ok) std::memcpy(&id, a.data.data(), 4);
    return id;
  };
  auto container = [&](HCRYPTPROV prov, DWORD flags) {
    const Answer a = Get(PP_ENUMCONTAINERS, 65, flags, prov);
    return a.ok ? std::string(a.data.begin(), a.data.begin() + a.length) : std::string("(none)");
  };
  // Each context keeps its own algorithm and container positions: two reads on prov_ do not move
  // `other`, which still answers RSA_SIGN after its CRYPT_FIRST.
  EXPECT_EQ(algorithm(prov_, CRYPT_FIRST), CALG_RSA_KEYX);
  EXPECT_EQ(algorithm(other, CRYPT_FIRST), CALG_RSA_KEYX);
  EXPECT_EQ(algorithm(prov_, 0), CALG_RSA_SIGN);
  EXPECT_EQ(algorithm(prov_, 0), CALG_SM2_KEYX);
  EXPECT_EQ(algorithm(other, 0), CALG_RSA_SIGN);
  EXPECT_EQ(container(prov_, CRYPT_FIRST), "A");
  EXPECT_EQ(container(other, CRYPT_FIRST), "A");
  EXPECT_EQ(container(prov_, CRYPT_NEXT), "Bee");
  EXPECT_EQ(container(other, CRYPT_NEXT), "Bee");
  EXPECT_EQ(container(other, CRYPT_NEXT), "C");
  EXPECT_EQ(container(prov_, CRYPT_NEXT), "C");
  EXPECT_TRUE(KivCPReleaseContext(other, 0));
}

TEST_F(ProvParamTest, SetProvParam) {
  velk_set_last_error(0);
  const std::string wrong = "wrong";
  // A wrong admin PIN is checked on the token, as SKF_VerifyPIN in the log shows, and fails with
  // NTE_FAIL.
  EXPECT_FALSE(KivCPSetProvParam(prov_, PP_ADMIN_PIN,
                                 reinterpret_cast<const BYTE*>(wrong.c_str()), 0));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  EXPECT_NE(Log().find("KivCPSetProvParam_Api-->SKF_VerifyPIN"), std::string::npos);
  EXPECT_TRUE(KivCPSetProvParam(prov_, PP_ADMIN_PIN, reinterpret_cast<const BYTE*>(kAdminPin), 0));
  EXPECT_TRUE(KivCPSetProvParam(prov_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0));
  // The admin PIN given as PP_KEYEXCHANGE_PIN fails, while the user PIN was accepted as
  // PP_SIGNATURE_PIN.
  EXPECT_FALSE(KivCPSetProvParam(prov_, PP_KEYEXCHANGE_PIN,
                                 reinterpret_cast<const BYTE*>(kAdminPin), 0));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  // None of them asks the user.
  EXPECT_TRUE(Transcript().empty());
  // These two parameters accept a null value with flags 0.
  EXPECT_TRUE(KivCPSetProvParam(prov_, PP_KEYSET_SEC_DESCR, nullptr, 0));
  EXPECT_TRUE(KivCPSetProvParam(prov_, PP_USE_HARDWARE_RNG, nullptr, 0));
  struct Refused {
    DWORD param;
    DWORD flags;
  };
  // PP_USE_HARDWARE_RNG with flags 1 is refused like PP_SGC_INFO, PP_NAME and an unknown number,
  // all with NTE_BAD_TYPE.
  for (const Refused r : {Refused{PP_USE_HARDWARE_RNG, 1}, Refused{PP_SGC_INFO, 0},
                          Refused{PP_NAME, 0}, Refused{1234, 0}}) {
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPSetProvParam(prov_, r.param, nullptr, r.flags)) << r.param;
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_TYPE) << r.param;
  }
}

}  // namespace
