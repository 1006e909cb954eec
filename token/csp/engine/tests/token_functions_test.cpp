// Token functions on their own, against the emulated token: the name-list
// reader, and the symmetric helpers (one call or 2048-byte pieces), checked
// against OpenSSL's SM4.
#include "bound_libraries.h"
#include "engine_fixture.h"
#include "token_functions.h"

namespace {

using namespace enginetest;

// Copies the key into a zeroed 16-byte array, the key type the testkit's Sm4Ecb takes.
Bytes Sm4EcbOf(const Bytes& key, const Bytes& data) {
  std::array<std::uint8_t, 16> k{};
  std::copy(key.begin(), key.end(), k.begin());
  return Sm4Ecb(k, data);
}

// Traced for "stops at the double NUL": after "A" the next byte is NUL, which makes a zero-length
// name, so splitting ends with {"A"} and the "B" is never read.
TEST(NameListTest, NamesEndAtTheDoubleNulOrTheSize) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> names;
  };
  const std::string longName(100, 'x');
  const Case cases[] = {
      {"empty", std::string(), {}},
      {"only the end", std::string(2, '\0'), {}},
      {"two names", std::string("A\0Bee\0\0", 7), {"A", "Bee"}},
      {"stops at the double NUL", std::string("A\0\0B\0\0", 6), {"A"}},
      {"last name cut by the size", std::string("A\0Bee", 5), {"A", "Bee"}},
      {"long names kept whole", longName + std::string(2, '\0'), {longName}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dornfel::SplitNameList(std::span<const char>(c.list.data(), c.list.size())), c.names)
        << c.what;
}

class SymmetricTest : public EngineTest {
 protected:
  // Connects to the token in reader 0 so each test starts with a live device handle; TearDown
  // disconnects only when that connect succeeded.
  void SetUp() override {
    EngineTest::SetUp();
    Insert(Reader(0));
    dornfel::LoadBoundLibraries();
    ASSERT_NE(dornfel::SkfTable().ConnectDev, nullptr);
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(Reader(0).c_str()), &dev_), SAR_OK);
  }
  void TearDown() override {
    if (dev_ != nullptr) SKF_DisConnectDev(dev_);
    EngineTest::TearDown();
  }
  DEVHANDLE dev_ = nullptr;
  const Bytes key_ = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
};

TEST_F(SymmetricTest, WholeAndPiecewiseEqualOpenSsl) {
  // Sizes 16 and 2048 go to the token in one call, while 2064 and 5008 go in 2048-byte pieces plus
  // a final (5008 as 2048, 2048 and 912); all are whole 16-byte blocks.
  for (const std::size_t size : {16u, 2048u, 2064u, 5008u}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    Bytes cipher(size);
    // Preset to a wrong value so the checks show that the helper really writes the length.
    ULONG length = 0xFFFF;
    ASSERT_EQ(dornfel::KivCspHelp_SymmEncrypt(dev_, key_.data(), SGD_SM4_ECB, {}, data, cipher,
                                              &length),
              SAR_OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(cipher, Sm4EcbOf(key_, data));
    Bytes plain(size);
    ASSERT_EQ(dornfel::KivCspHelp_SymmDecrypt(dev_, key_.data(), SGD_SM4_ECB, {}, cipher, plain,
                                              &length),
              SAR_OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(plain, data);
  }
}

TEST_F(SymmetricTest, RefusalsBeforeTheToken) {
  const Bytes data(32, 0x5A);
  Bytes out(32);
  ULONG length = 7;
  // Tracing this reader lets the last check show that neither refusal sent anything to the token.
  sim_.enableTrace(Reader(0));
  const Bytes longIv(33, 0);
  EXPECT_EQ(dornfel::KivCspHelp_SymmDecrypt(dev_, key_.data(), SGD_SM4_CBC, longIv, data, out,
                                            &length),
            SAR_INVALIDPARAMERR);
  // The 33-byte IV is logged in hex as 0x21 before any other argument is checked.
  EXPECT_NE(Log().find("KivCspHelp_SymmDecrypt-->ulIVLen][0x21]"), std::string::npos);
  // An output smaller than the input is refused, nothing written.
  Bytes small(31, 0xEE);
  // 31 bytes of room for 32 bytes of input.
  EXPECT_EQ(dornfel::KivCspHelp_SymmEncrypt(dev_, key_.data(), SGD_SM4_ECB, {}, data, small,
                                            &length),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, Bytes(31, 0xEE));
  EXPECT_TRUE(sim_.trace(Reader(0)).empty());
}

}  // namespace
