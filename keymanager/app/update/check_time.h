// "UpdateCheckTime": the local time of the last update check that found no
// update, under the key manager's key in HKCU and in HKLM.
#ifndef TESSMOOR_APP_UPDATE_CHECK_TIME_H
#define TESSMOOR_APP_UPDATE_CHECK_TIME_H

#include <ctime>
#include <string>

namespace tessmoor::update {

inline constexpr const char* kUpdateCheckTimeValue = "UpdateCheckTime";

// "%d/%d/%d %d:%d:%d": year, month, day, hour, minute, second, no leading zeros.
std::string FormatCheckTime(std::time_t when);

// Writes the value under HKCU and under HKLM, each key created when
// missing; a key that cannot be written is skipped.
void RecordUpdateCheckTime(std::time_t when);

}  // namespace tessmoor::update

#endif
