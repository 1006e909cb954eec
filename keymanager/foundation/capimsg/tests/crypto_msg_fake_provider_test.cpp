// The signing handler's key choice over the stand-in engine, whose answers
// the test sets: a container without a signature key signs with its
// exchange key, and any other provider failure comes back unchanged.
#include "foundation/capimsg/crypto_msg_sign.h"

#include "fake_control.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

namespace tessmoor {
namespace {

constexpr char kProvider[] = "Velk Test Provider";
constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";

class FakeProviderSignTest : public regtest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, "CSPPath", VELK_REG_SZ,
                             regtest::sz(CSPFAKE_LIBRARY)),
              0);
    const std::string key = std::string(VELK_CAPI_PROVIDER_KEY) + "\\" + kProvider;
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, key.c_str(), "Image Path", VELK_REG_SZ,
                             regtest::sz(GRISHOLT_LIBRARY)),
              0);
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, key.c_str(), "Type", VELK_REG_DWORD, regtest::dword(1)), 0);
    ASSERT_TRUE(fake_.ok());
    fake_.Reset();
    ASSERT_TRUE(velk_CryptAcquireContextA(&prov_, "c", kProvider, PROV_RSA_FULL, 0));
  }
  void TearDown() override {
    velk_CryptReleaseContext(prov_, 0);
    RegistryTest::TearDown();
  }

  // The key specs the signature was asked with, in order.
  std::vector<uintptr_t> SignKeySpecs() const {
    std::vector<uintptr_t> specs;
    for (const CspFakeCall& call : fake_.CallsOf("SignHash")) specs.push_back(call.args[2]);
    return specs;
  }

  cspfake::FakeControl fake_{CSPFAKE_LIBRARY};
  HCRYPTPROV prov_ = 0;
};

TEST_F(FakeProviderSignTest, MissingSignatureKeyTriesTheExchangeKey) {
  struct Case {
    const char* what;
    DWORD error;
    KeyManagerResult expected;
    std::vector<uintptr_t> specs;
  };
  const Case cases[] = {
      {"no key", NTE_NO_KEY, KMR_NO_KEY, {AT_SIGNATURE, AT_KEYEXCHANGE}},
      {"bad key set", NTE_BAD_KEYSET, KMR_NO_KEY, {AT_SIGNATURE, AT_KEYEXCHANGE}},
      {"other failure", NTE_BAD_UID, static_cast<KeyManagerResult>(NTE_BAD_UID), {AT_SIGNATURE}},
  };
  const std::vector<uint8_t> data(10, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Reset();
    fake_.Answer("SignHash", FALSE, c.error, 0);
    CCryptoMsgSign sign;
    sign.set_Provider(prov_);
    sign.set_DataFormat(MSG_FORMAT_P1);
    ASSERT_EQ(sign.Init(ALG_KEY_RSA | ALG_DIGEST_SHA1, {}, 10, nullptr), KMR_SUCCESS);
    ASSERT_EQ(sign.Update(data, true), KMR_SUCCESS);
    std::vector<uint8_t> out(256);
    uint32_t length = 256;
    EXPECT_EQ(sign.Final({}, out.data(), &length), c.expected);
    EXPECT_EQ(SignKeySpecs(), c.specs);
    // The hash is gone after a failure.
    EXPECT_EQ(sign.Final({}, out.data(), &length), KMR_MISSING_STATE);
  }

  // The exchange key's signature is returned reversed, as the provider's
  // bytes are least significant first.
  fake_.Reset();
  std::vector<uint8_t> providerSignature(128);
  for (size_t i = 0; i < providerSignature.size(); ++i) providerSignature[i] = static_cast<uint8_t>(i);
  fake_.Answer("SignHash", TRUE, 0, 0);
  fake_.AnswerData("SignHash", providerSignature);
  CCryptoMsgSign sign;
  sign.set_Provider(prov_);
  sign.set_DataFormat(MSG_FORMAT_P1);
  ASSERT_EQ(sign.Init(ALG_KEY_RSA | ALG_DIGEST_SHA1, {}, 10, nullptr), KMR_SUCCESS);
  ASSERT_EQ(sign.Update(data, true), KMR_SUCCESS);
  std::vector<uint8_t> out(256);
  uint32_t length = 256;
  ASSERT_EQ(sign.Final({}, out.data(), &length), KMR_SUCCESS);
  ASSERT_EQ(length, 128u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, providerSignature.rbegin()));
}

}  // namespace
}  // namespace tessmoor
