// The device-information record on an emulated token, with and without the
// other maker's serial-number library.
#include "devices/skf_device_info.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using tessmoor::CGMDeviceProxy;
using tessmoor::SdkInitArgs;
using tessmoor::SkfDeviceInfo;
using tessmoor::SkfEntryPoints;

const std::string kReader(tokensim::testkit::kTokenReader);

// SetUp points the serial helper at an answers file in the emulator's folder and inserts a token
// with a fixed serial and label; each Read replaces the proxy and rewrites the answer, so one test
// can read several times with TearDown in between.
class DeviceInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    answers_ = sim_.dir() / "serial-answers";
    setenv("VELK_SERIAL_HELPER_FILE", answers_.c_str(), 1);
    // Removed so that no log path left in the environment carries into these tests.
    unsetenv("VELK_SERIAL_HELPER_LOG");
    tokensim::FactorySettings settings;
    settings.serial = "TSIM0000000042";
    settings.label = "MY LABEL";
    sim_.insert(kReader, settings);
  }
  void TearDown() override {
    if (device_ != nullptr) proxy_->Call(&SkfEntryPoints::SKF_DisConnectDev, device_);
    if (proxy_) proxy_->Unload();
  }
  // Connects through a binding made with `cspName` and reads the record.
  SkfDeviceInfo Read(const char* cspName, const std::string& answer = "") {
    // Written before the library is loaded and the record is read, so this read sees this answer.
    std::ofstream(answers_) << answer;
    proxy_ = std::make_unique<CGMDeviceProxy>(cspName);
    SdkInitArgs args;
    EXPECT_EQ(proxy_->Load(PEMBERX_LIBRARY, SERIAL_HELPER_LIBRARY, &args), 0u);
    std::string name = kReader;
    EXPECT_EQ(proxy_->Call(&SkfEntryPoints::SKF_ConnectDev, name.data(), &device_), 0u);
    SkfDeviceInfo info;
    EXPECT_EQ(info.Read(*proxy_, device_, kReader.c_str()), 0u);
    return info;
  }
  // Expects a 33-byte buffer to come back with length 32 and byte 32 zero, then cuts at the first
  // zero, so short serials such as "TSIM0000000042" come out without padding.
  static std::string Serial(const SkfDeviceInfo& info) {
    uint8_t out[33];
    uint32_t length = sizeof out;
    EXPECT_EQ(info.GetSN(out, &length), 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(out[32], 0);
    return std::string(reinterpret_cast<char*>(out), strnlen(reinterpret_cast<char*>(out), 33));
  }

  tokensim::testkit::SimFolder sim_;
  std::filesystem::path answers_;
  std::unique_ptr<CGMDeviceProxy> proxy_;
  DEVHANDLE device_ = nullptr;
};

// The serial query reports 33, a 32-byte buffer fails with 0x81000009, and only a 33-byte buffer
// succeeds.
TEST_F(DeviceInfo, SerialLabelAndManufacturerFollowTheLengthRule) {
  const SkfDeviceInfo info = Read("LQT Corvane CSP");
  uint32_t length = 0;
  EXPECT_EQ(info.GetSN(nullptr, &length), 0u);
  EXPECT_EQ(length, 33u);
  uint8_t small[32];
  length = sizeof small;
  EXPECT_EQ(info.GetSN(small, &length), 0x81000009u);
  EXPECT_EQ(Serial(info), "TSIM0000000042");

  uint8_t label[33];
  length = sizeof label;
  EXPECT_EQ(info.GetLabel(label, &length), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(label), "MY LABEL");

  // strnlen is bounded by the field size, since the field need not end in a zero.
  const std::string maker(info.Record().Manufacturer,
                          strnlen(info.Record().Manufacturer, sizeof info.Record().Manufacturer));
  ASSERT_FALSE(maker.empty());
  EXPECT_EQ(info.GetManufacturer(nullptr, &length), 0u);
  EXPECT_EQ(length, maker.size() + 1);
  std::string out(length, '#');
  // One byte short of the queried length fails with 0x81000009; the full length copies the name
  // plus its zero, so a 5-letter name would need 6.
  uint32_t shortLength = length - 1;
  EXPECT_EQ(info.GetManufacturer(reinterpret_cast<uint8_t*>(out.data()), &shortLength), 0x81000009u);
  EXPECT_EQ(info.GetManufacturer(reinterpret_cast<uint8_t*>(out.data()), &length), 0u);
  EXPECT_EQ(out, maker + '\0');
}

// Under the "LQT HaiTai CSP" binding the helper's serial replaces the token's, while each failure
// answer falls back to the token's own serial; TearDown is called and device_ cleared by hand so
// the next Read starts from a fresh handle.
TEST_F(DeviceInfo, HelperSerialReplacesTheTokensOnlyOnSuccess) {
  EXPECT_EQ(Serial(Read("LQT HaiTai CSP", kReader + "\tHT-SERIAL-1\n")), "HT-SERIAL-1");
  TearDown();
  device_ = nullptr;
  for (const char* failure : {"!connect-fail\n", "!null-handle\n", "!read-fail\n"}) {
    EXPECT_EQ(Serial(Read("LQT HaiTai CSP", failure)), "TSIM0000000042") << failure;
    TearDown();
    device_ = nullptr;
  }
  // Another binding's marker in lower case: no helper, the token's serial.
  EXPECT_EQ(Serial(Read("lqt haitai csp", kReader + "\tHT-SERIAL-1\n")), "TSIM0000000042");
}

// The long answer comes back as exactly 32 'L' bytes, cut to the size of the serial field.
TEST_F(DeviceInfo, LongHelperAnswerIsCutTo32Bytes) {
  EXPECT_EQ(Serial(Read("LQT HaiTai CSP", "!long\n")), std::string(32, 'L'));
}

}  // namespace
