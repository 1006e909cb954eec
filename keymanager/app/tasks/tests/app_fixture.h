// Test support for the application tier: a fresh system root, certificates
// with chosen serial numbers, key usages and end dates issued by a test
// authority, and the key manager's settings key.
#ifndef TESSMOOR_APP_TASKS_TESTS_APP_FIXTURE_H
#define TESSMOOR_APP_TASKS_TESTS_APP_FIXTURE_H

#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/testkit/test_ca.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace tessmoor::app::testing {

using testkit::ScratchDir;

// "YYMMDDHHMMSSZ" of now plus the seconds given.
inline std::string CaDate(long long secondsFromNow) {
  const std::time_t when = std::time(nullptr) + secondsFromNow;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
  return text;
}

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = std::make_unique<ScratchDir>();
    ca_ = std::make_unique<testkit::TestCa>();
    ASSERT_TRUE(ca_->Create(ca_dir_->path(), "ca", "rsa", "/CN=Test Issuing CA"));
  }
  static void TearDownTestSuite() {
    ca_.reset();
    ca_dir_.reset();
  }
  void SetUp() override {
    root_ = std::make_unique<ScratchDir>();
    setenv("VELK_ROOT", root_->path().c_str(), 1);
  }
  void TearDown() override { root_.reset(); }

  // A certificate for signature (or exchange) with the serial number (hex)
  // and an end date the given seconds from now.
  static std::shared_ptr<CX509Certificate> Cert(const std::string& serialHex, bool signature,
                                                long long endFromNow = 365LL * 86400,
                                                const std::string& cn = "Holder") {
    const std::string name = "c" + serialHex + (signature ? "s" : "e") + std::to_string(++issued_);
    // Serial numbers repeat across tests: the authority forgets what it issued.
    testkit::WriteText(ca_->dir() + "/serial", serialHex + "\n");
    testkit::WriteText(ca_->dir() + "/index.txt", "");
    const std::string usage = signature ? "keyUsage=critical,digitalSignature,nonRepudiation\n"
                                        : "keyUsage=critical,keyEncipherment,dataEncipherment\n";
    // The attribute extension carries its text as the raw value.
    const std::string attribute = "attr-" + serialHex;
    const std::string ext = usage + "1.2.156.190447.5=DER:" +
                            testkit::HexOf(testkit::Bytes(attribute.begin(), attribute.end())) + "\n";
    if (!ca_->Issue(name, "/CN=" + cn, ext, CaDate(-86400), CaDate(endFromNow), "ec")) return nullptr;
    const testkit::Bytes der = ca_->File(name + ".der");
    auto cert = std::make_shared<CX509Certificate>();
    if (cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())) != KMR_SUCCESS) return nullptr;
    return cert;
  }

  static RegKey Settings() { return RegKey::Create(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey); }
  static void SetDword(const char* name, uint32_t value) {
    RegKey key = Settings();
    ASSERT_TRUE(key);
    ASSERT_EQ(velk_reg_set_value(key.get(), name, VELK_REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4), 0);
  }
  static void SetString(VELK_HKEY root, const char* name, const std::string& text) {
    RegKey key = RegKey::Create(root, kKeyManagerConfigKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(WriteString(key.get(), name, text));
  }

  std::string path(const std::string& name) const { return *root_ / name; }

  static inline std::unique_ptr<ScratchDir> ca_dir_;
  static inline std::unique_ptr<testkit::TestCa> ca_;
  static inline int issued_ = 0;
  std::unique_ptr<ScratchDir> root_;
};

}  // namespace tessmoor::app::testing

#endif
