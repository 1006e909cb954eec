// A fresh system root with its own autostart folder for each test.
#ifndef VELK_TOOLS_CONFIG_TESTS_QUILLSET_FIXTURE_H
#define VELK_TOOLS_CONFIG_TESTS_QUILLSET_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "registry_fixture.h"
#include "settings/popup_setting.h"
#include "settings/startup_setting.h"

namespace quillsettest {

// QuillsetTest adds, on top of the registry fixture, an autostart folder under the test's root and
// helpers that read and write the two local-machine registry values behind the settings.
class QuillsetTest : public regtest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    xdg_ = root_ + "/xdg";
    // Putting the test folder ahead of /etc/xdg makes it the first config directory searched; the
    // final 1 overwrites any value an earlier test left.
    setenv("XDG_CONFIG_DIRS", (xdg_ + ":/etc/xdg").c_str(), 1);
  }

  std::string entryPath() const { return xdg_ + "/autostart/tessmoor.desktop"; }
  bool entryExists() const { return std::filesystem::exists(entryPath()); }
  // Reads the whole file in one pass; a missing file yields an empty string.
  std::string entryText() const {
    std::ifstream in(entryPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The folder is created first because ofstream does not create directories; the entry holds only
  // Type, Name and Exec.
  void writeEntryFile() const {
    std::filesystem::create_directories(xdg_ + "/autostart");
    std::ofstream(entryPath()) << "[Desktop Entry]\nType=Application\nName=Tessmoor\nExec=x\n";
  }

  regtest::Read runValue() const {
    return regtest::readAt(VELK_HKEY_LOCAL_MACHINE, quillset::kRunKey, quillset::kRunValue);
  }
  regtest::Read popupValue() const {
    return regtest::readAt(VELK_HKEY_LOCAL_MACHINE, quillset::kKeyManagerKey,
                           quillset::kPopupValue);
  }
  // The string is stored byte for byte, with no terminating zero. ASSERT_EQ in a void helper ends
  // only this helper on failure, not the calling test.
  void setRunValue(const std::string& bytes) const {
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, quillset::kRunKey, quillset::kRunValue,
                             VELK_REG_SZ, regtest::Bytes(bytes.begin(), bytes.end())),
              VELK_ERROR_SUCCESS);
  }
  void setPopupValue(uint32_t value) const {
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, quillset::kKeyManagerKey,
                             quillset::kPopupValue, VELK_REG_DWORD, regtest::dword(value)),
              VELK_ERROR_SUCCESS);
  }

  // Set by SetUp to root_ + "/xdg", so it is empty before SetUp runs.
  std::string xdg_;
};

}  // namespace quillsettest

#endif
