/*
 * Works with calendar dates held in SYSTEMTIME. Dates are checked against month lengths that
 * follow the Gregorian leap rule, turned into days since 1970-01-01 and subtracted;
 * GetSecondsBetween adds the seconds of the day on top. The clock readers read CLOCK_REALTIME,
 * break it into a std::tm with localtime_r or gmtime_r, and copy that into SYSTEMTIME with
 * milliseconds taken from the nanoseconds.
 */
#include "foundation/support/dates.h"

#include <array>

namespace tessmoor {
namespace {

constexpr std::array<uint16_t, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts February, and with it any leap day, at the end of the year. For
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 −
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsValidDate(const SYSTEMTIME& t) {
  const uint16_t days = GetDaysInMonth(t.wMonth, t.wYear);
  // Rejects a month outside 1 to 12 and a day such as 29 February 2023.
  return days != kBadMonth && t.wDay >= 1 && t.wDay <= days;
}

SYSTEMTIME FromTm(const std::tm& tm, long nanoseconds) {
  SYSTEMTIME t;
  // tm_year counts from 1900 and tm_mon from 0.
  t.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  t.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  t.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  t.wDay = static_cast<uint16_t>(tm.tm_mday);
  t.wHour = static_cast<uint16_t>(tm.tm_hour);
  t.wMinute = static_cast<uint16_t>(tm.tm_min);
  // A leap second reads as the last second of the minute.
  t.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  // Gives 0 to 999 for nanoseconds below one second.
  t.wMilliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return t;
}

}  // namespace

uint16_t GetDaysInMonth(uint16_t month, uint16_t year) {
  if (month < 1 || month > 12) return kBadMonth;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDaysInMonth[month - 1];
}

std::optional<int64_t> GetDaysBetween(const SYSTEMTIME& first, const SYSTEMTIME& second) {
  if (!IsValidDate(first) || !IsValidDate(second)) return std::nullopt;
  // Negative when second is the earlier date; hours and minutes play no part here.
  return DaysFromCivil(second.wYear, second.wMonth, second.wDay) -
         DaysFromCivil(first.wYear, first.wMonth, first.wDay);
}

std::optional<int64_t> GetSecondsBetween(const SYSTEMTIME& first, const SYSTEMTIME& second) {
  const std::optional<int64_t> days = GetDaysBetween(first, second);
  if (!days) return std::nullopt;
  auto secondOfDay = [](const SYSTEMTIME& t) {
    return int64_t{t.wHour} * 3600 + int64_t{t.wMinute} * 60 + int64_t{t.wSecond};
  };
  // Milliseconds and day of week are ignored: one day and one hour apart gives 90000.
  return *days * 86400 + secondOfDay(second) - secondOfDay(first);
}

SYSTEMTIME GetLocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  return FromTm(tm, now.tv_nsec);
}

SYSTEMTIME GetUtcTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcTimeFromTimespec(now);
}

SYSTEMTIME UtcTimeFromTimespec(const timespec& t) {
  std::tm tm{};
  gmtime_r(&t.tv_sec, &tm);
  return FromTm(tm, t.tv_nsec);
}

}  // namespace tessmoor
