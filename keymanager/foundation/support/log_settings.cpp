#include "foundation/support/log_settings.h"

#include "foundation/support/code_page.h"
#include "velk/registry.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tessmoor {
namespace {

class RegKey {
 public:
  explicit RegKey(VELK_HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }
  VELK_HKEY get() const { return key_; }

 private:
  VELK_HKEY key_;
};

std::optional<uint32_t> ReadDword(VELK_HKEY key, const char* name) {
  uint32_t type = 0;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  if (velk_reg_query_value(key, name, &type, data, &size) != VELK_ERROR_SUCCESS || type != VELK_REG_DWORD ||
      size != sizeof data) {
    return std::nullopt;
  }
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
}

std::optional<std::string> ReadString(VELK_HKEY key, const char* name) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (velk_reg_query_value(key, name, &type, nullptr, &size) != VELK_ERROR_SUCCESS ||
      (type != VELK_REG_SZ && type != VELK_REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::vector<uint8_t> data(size + 1);
  if (velk_reg_query_value(key, name, &type, data.data(), &size) != VELK_ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  std::string text(data.begin(), data.end());
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

LogSettings ReadLogSettings() {
  LogSettings settings;
  VELK_HKEY raw = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey, VELK_KEY_READ | VELK_KEY_WOW64_32KEY,
                        &raw) != VELK_ERROR_SUCCESS) {
    return settings;
  }
  RegKey key(raw);
  if (ReadDword(key.get(), "LogEnabled") != 1u) return settings;
  settings.enabled = true;
  settings.logClass = ReadDword(key.get(), "LogClass").value_or(0);
  // Registry strings are UTF-8.
  if (std::optional<std::string> folder = ReadString(key.get(), "LogFolder")) {
    settings.folder = CodePageToWide(*folder, CodePage::Utf8).value_or(u"");
  }
  return settings;
}

}  // namespace tessmoor
