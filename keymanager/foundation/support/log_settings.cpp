/*
 * Reads the log's switch, class and folder from the configuration key under HKLM, keeping the
 * defaults for anything missing.
 */
#include "foundation/support/log_settings.h"

#include "foundation/support/code_page.h"
#include "foundation/support/registry_values.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tessmoor {

LogSettings ReadLogSettings() {
  LogSettings settings;
  RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey);
  if (!key) return settings;
  // Any other value, a missing one included, leaves logging off and skips the other values.
  if (ReadDword(key.get(), "LogEnabled") != 1u) return settings;
  settings.enabled = true;
  settings.logClass = ReadDword(key.get(), "LogClass").value_or(0);
  // Registry strings are UTF-8.
  if (std::optional<std::string> folder = ReadString(key.get(), "LogFolder")) {
    // A folder that fails UTF-8 conversion becomes empty.
    settings.folder = CodePageToWide(*folder, CodePage::Utf8).value_or(u"");
  }
  return settings;
}

}  // namespace tessmoor
