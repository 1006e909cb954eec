// Calendar dates as the key manager handles them: SYSTEMTIME records, of
// which only year, month, day, hour, minute and second take part in the
// arithmetic (milliseconds only name the log file).
#ifndef TESSMOOR_FOUNDATION_SUPPORT_DATES_H
#define TESSMOOR_FOUNDATION_SUPPORT_DATES_H

#include <cstdint>
#include <ctime>
#include <optional>

namespace tessmoor {

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;  // 1 to 12
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

inline constexpr uint16_t kBadMonth = 0xFFFF;

// Days of the month in the Gregorian calendar; kBadMonth for a month of 0 or
// above 12.
uint16_t GetDaysInMonth(uint16_t month, uint16_t year);

// Calendar days from the first date to the second, the time of day ignored;
// negative when the second is earlier. Empty for a date whose month or day
// does not exist.
std::optional<int64_t> GetDaysBetween(const SYSTEMTIME& first, const SYSTEMTIME& second);

// Seconds from the first time to the second: the days between the dates
// times 86400 plus the difference of the times of day. Milliseconds are
// ignored. Empty when GetDaysBetween is.
std::optional<int64_t> GetSecondsBetween(const SYSTEMTIME& first, const SYSTEMTIME& second);

// The present time, local and UTC, to the millisecond.
SYSTEMTIME GetLocalTimeNow();
SYSTEMTIME GetUtcTimeNow();

// A POSIX time (for example a file's last write) as a UTC SYSTEMTIME.
SYSTEMTIME UtcTimeFromTimespec(const timespec& t);

}  // namespace tessmoor

#endif
