/*
 * Tests that ReadLogSettings turns the key manager's logging values in the emulated registry into
 * a LogSettings, using a fresh root for each test so that nothing carries over between tests.
 * Configure writes any mix of the three values. The tests show that only a LogEnabled of exactly 1
 * turns logging on. Class and folder are read only in that case. A missing key or a missing value
 * reads as zero or empty.
 */
#include "foundation/support/log_settings.h"
#include "temp_root.h"
#include "velk/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace tessmoor {
namespace {

class LogSettingsTest : public TempRootTest {
 protected:
  // Writes the named values under the key manager's key; an empty optional
  // leaves a value out.
  void Configure(std::optional<uint32_t> enabled, std::optional<uint32_t> logClass,
                 std::optional<std::string> folder) {
    VELK_HKEY key = nullptr;
    // An ASSERT in a void helper returns from Configure only, so a failed create stops the writes
    // but not the test that called it.
    ASSERT_EQ(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey, VELK_KEY_ALL_ACCESS, &key),
              VELK_ERROR_SUCCESS);
    auto setDword = [&](const char* name, uint32_t v) {
      // The DWORD is stored as four little-endian bytes, so 0x1F becomes {0x1F, 0, 0, 0}.
      const uint8_t data[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)};
      EXPECT_EQ(velk_reg_set_value(key, name, VELK_REG_DWORD, data, 4), VELK_ERROR_SUCCESS);
    };
    if (enabled) setDword("LogEnabled", *enabled);
    if (logClass) setDword("LogClass", *logClass);
    if (folder) {
      // The stored length counts the terminating NUL, so "C:\Logs" (7 chars) is written as 8
      // bytes.
      EXPECT_EQ(velk_reg_set_value(key, "LogFolder", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(folder->c_str()),
                                   static_cast<uint32_t>(folder->size() + 1)),
                VELK_ERROR_SUCCESS);
    }
    velk_reg_close_key(key);
  }
};

TEST_F(LogSettingsTest, NoKeyMeansOff) {
  const LogSettings s = ReadLogSettings();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.logClass, 0u);
  EXPECT_TRUE(s.folder.empty());
}

TEST_F(LogSettingsTest, OnlyExactlyOneEnables) {
  // Zero, a value above one and the all-ones value each count as not enabled, even with a class
  // and folder present.
  for (uint32_t value : {0u, 2u, 0xFFFFFFFFu}) {
    Configure(value, 5, "C:\\Logs");
    const LogSettings s = ReadLogSettings();
    EXPECT_FALSE(s.enabled) << value;
    EXPECT_EQ(s.logClass, 0u) << "class is read only when enabled";
    EXPECT_TRUE(s.folder.empty());
  }
}

TEST_F(LogSettingsTest, EnabledReadsClassAndFolder) {
  // The folder is written as narrow UTF-8 bytes and is expected back, at the check below, as the
  // matching UTF-16 text.
  Configure(1, 0x1F, "C:\\Logs\\\xE4\xB8\xAD");
  const LogSettings s = ReadLogSettings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.logClass, 0x1Fu);
  EXPECT_EQ(s.folder, u"C:\\Logs\\\u4E2D");
}

TEST_F(LogSettingsTest, MissingOptionalValues) {
  Configure(1, std::nullopt, std::nullopt);
  const LogSettings s = ReadLogSettings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.logClass, 0u);
  EXPECT_TRUE(s.folder.empty());
}

}  // namespace
}  // namespace tessmoor
