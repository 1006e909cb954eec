// The log's settings in the key manager's configuration key.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_LOG_SETTINGS_H
#define TESSMOOR_FOUNDATION_SUPPORT_LOG_SETTINGS_H

#include <cstdint>
#include <string>

namespace tessmoor {

// HKLM key of the key manager's configuration (32-bit view).
inline constexpr const char* kKeyManagerConfigKey = "SOFTWARE\\VELK\\VELKUKeyManager";

struct LogSettings {
  bool enabled = false;
  uint32_t logClass = 0;
  std::u16string folder;
};

// Logging is on only when "LogEnabled" is the DWORD 1; "LogClass" and
// "LogFolder" are read only then. A missing key or value leaves the defaults
// (off, class 0, no folder).
LogSettings ReadLogSettings();

}  // namespace tessmoor

#endif
