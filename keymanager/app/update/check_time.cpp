/*
 * Formats a time as local "year/month/day hour:minute:second" text without padding and stores it
 * under both registry roots. For example, month 3, hour 9 and minute 7 give "/3/" and "9:7".
 */
#include "app/update/check_time.h"

#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"

#include <cstdio>

namespace tessmoor::update {

std::string FormatCheckTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void RecordUpdateCheckTime(std::time_t when) {
  const std::string text = FormatCheckTime(when);
  // HKCU is written first; a failure at either root does not stop the other.
  for (VELK_HKEY root : {VELK_HKEY_CURRENT_USER, VELK_HKEY_LOCAL_MACHINE}) {
    if (RegKey key = RegKey::Create(root, kKeyManagerConfigKey)) {
      WriteString(key.get(), kUpdateCheckTimeValue, text);
    }
  }
}

}  // namespace tessmoor::update
