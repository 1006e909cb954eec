// Device authentication on an emulated token through libpemberx.so.
#include "devices/skf_application_name.h"
#include "devices/skf_device_auth.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tessmoor::CGMDeviceProxy;
using tessmoor::SdkInitArgs;
using tessmoor::SkfDeviceAuthenticate;
using tessmoor::SkfEntryPoints;

const std::string kReader(tokensim::testkit::kTokenReader);

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Open inserts the emulated token, loads the library with an empty serial-helper path, connects
// and keeps the authentication algorithm the token reports in its DEVINFO; every test calls Open
// before Auth, and TearDown disconnects only if a device handle was obtained.
class DeviceAuth : public ::testing::Test {
 protected:
  void Open(const tokensim::FactorySettings& settings = {}) {
    sim_.insert(kReader, settings);
    ASSERT_EQ(proxy_.Load(PEMBERX_LIBRARY, "", &args_), 0u);
    std::string name = kReader;
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_ConnectDev, name.data(), &device_), 0u);
    DEVINFO info{};
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GetDevInfo, device_, &info), 0u);
    algId_ = info.DevAuthAlgId;
  }
  void TearDown() override {
    if (device_ != nullptr) proxy_.Call(&SkfEntryPoints::SKF_DisConnectDev, device_);
    proxy_.Unload();
  }
  // Always uses the algorithm read in Open, so the key is checked the way the token itself
  // expects.
  uint32_t Auth(const std::vector<uint8_t>& key) {
    return SkfDeviceAuthenticate(proxy_, device_, algId_, key);
  }

  tokensim::testkit::SimFolder sim_;
  SdkInitArgs args_;
  CGMDeviceProxy proxy_{"LQT Corvane CSP"};
  DEVHANDLE device_ = nullptr;
  uint32_t algId_ = 0;
};

TEST_F(DeviceAuth, FactoryKeyAuthenticatesAndWrongKeyFails) {
  Open();
  EXPECT_EQ(Auth(Bytes("9071350624081735")), 0u);
  EXPECT_NE(Auth(Bytes("0000000000000000")), 0u);
}

// The factory key is set to the 3 bytes "abc", and the test expects those same 3 bytes to
// authenticate.
TEST_F(DeviceAuth, ShortKeyWorksAsItsZeroPaddedForm) {
  tokensim::FactorySettings settings;
  settings.devKey = {'a', 'b', 'c'};
  Open(settings);
  EXPECT_EQ(Auth(Bytes("abc")), 0u);
}

// A 17-byte key, an empty key and algorithm 0x2004 all give 0x81000004, and a null device gives
// 0x8100000B; the empty trace shows none of these reached the token, and the final good call
// proves the trace really records.
TEST_F(DeviceAuth, BadKeysSendNothing) {
  Open();
  sim_.enableTrace(kReader);
  EXPECT_EQ(Auth(Bytes("90713506240817350")), 0x81000004u);  // 17 bytes
  EXPECT_EQ(Auth({}), 0x81000004u);
  EXPECT_EQ(SkfDeviceAuthenticate(proxy_, device_, 0x2004, Bytes("9071350624081735")),
            0x81000004u);
  EXPECT_EQ(SkfDeviceAuthenticate(proxy_, nullptr, algId_, Bytes("9071350624081735")),
            0x8100000Bu);
  EXPECT_TRUE(sim_.trace(kReader).empty());
  EXPECT_EQ(Auth(Bytes("9071350624081735")), 0u);
  EXPECT_FALSE(sim_.trace(kReader).empty());  // the trace does record
}

// A blank token and a null device both give no name; the device is authenticated again after each
// creation, and the first name created is the one expected back, not the last.
TEST_F(DeviceAuth, FirstApplicationNameAfterCreation) {
  Open();
  EXPECT_EQ(tessmoor::SkfFirstApplicationName(proxy_, device_), std::nullopt);  // blank token
  EXPECT_EQ(tessmoor::SkfFirstApplicationName(proxy_, nullptr), std::nullopt);
  ASSERT_EQ(Auth(Bytes("9071350624081735")), 0u);
  for (std::string app : {"VELK_RSASM2_APP", "SECOND"}) {
    std::string so = "12345678", user = "87654321";
    HAPPLICATION handle = nullptr;
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_CreateApplication, device_, app.data(), so.data(),
                          ULONG{10}, user.data(), ULONG{10}, ULONG{0x10}, &handle),
              0u);
    proxy_.Call(&SkfEntryPoints::SKF_CloseApplication, handle);
    ASSERT_EQ(Auth(Bytes("9071350624081735")), 0u);
  }
  EXPECT_EQ(tessmoor::SkfFirstApplicationName(proxy_, device_), "VELK_RSASM2_APP");
}

// 0x2004 maps to length 0, the same algorithm id that SkfDeviceAuthenticate rejects in the test
// above.
TEST(SkfKeyLength, ByAlgorithm) {
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x401), 16u);
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x101), 16u);
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x1001), 8u);
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x4002), 24u);
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x01050000), 16u);
  EXPECT_EQ(tessmoor::SkfSymmetricKeyLength(0x2004), 0u);
}

}  // namespace
