/*
 * Checks the calendar helpers: day counts of months, whole-day and whole-second differences
 * between SYSTEMTIME values, and the breakdown of a POSIX timespec into UTC fields. Each case is
 * built with At, whose time fields default to midnight.
 */
#include "foundation/support/dates.h"

#include <gtest/gtest.h>

namespace tessmoor {
namespace {

SYSTEMTIME At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
              uint16_t ms = 0) {
  SYSTEMTIME t;
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

TEST(GetDaysInMonth, GregorianMonths) {
  struct Case {
    uint16_t month, year, days;
  };
  // 1900 is divisible by 100 but not by 400, so its February has 28 days, while 2000 has 29.
  // Months outside 1 to 12, 0xFFFF included, give kBadMonth.
  const Case cases[] = {
      {1, 2023, 31},  {2, 2023, 28},  {2, 2024, 29},         {2, 1900, 28},         {2, 2000, 29},
      {4, 2023, 30},  {12, 2023, 31}, {13, 2023, kBadMonth}, {0, 2023, kBadMonth},  {0xFFFF, 2023, kBadMonth},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
  }
}

TEST(GetDaysBetween, CalendarDays) {
  struct Case {
    SYSTEMTIME first, second;
    int64_t days;
  };
  // The result is second minus first, so swapping the dates negates it. 2023-06-01 to 2025-06-01
  // is 365 + 366 = 731 days because the span contains 2024-02-29. The year 2100 is not a leap
  // year, so February 28 to March 1 is one day there.
  const Case cases[] = {
      {At(2023, 6, 1), At(2025, 6, 1), 731},
      {At(2023, 12, 31), At(2024, 1, 1), 1},
      {At(2024, 1, 1), At(2023, 12, 31), -1},
      {At(2024, 2, 28), At(2024, 3, 1), 2},
      {At(2100, 2, 28), At(2100, 3, 1), 1},
      {At(2024, 5, 5, 23, 59, 59), At(2024, 5, 5, 0, 0, 0), 0},  // time of day ignored
      {At(1601, 1, 1), At(2000, 1, 1), 145731},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDaysBetween(c.first, c.second), c.days);
  }
}

TEST(GetDaysBetween, RefusesDatesThatDoNotExist) {
  // Each call holds a month or day that does not exist, such as 29 February of the non-leap year
  // 2023, and gets no value, also from GetSecondsBetween.
  EXPECT_FALSE(GetDaysBetween(At(2024, 0, 1), At(2024, 1, 1)));
  EXPECT_FALSE(GetDaysBetween(At(2024, 1, 1), At(2024, 13, 1)));
  EXPECT_FALSE(GetDaysBetween(At(2023, 2, 29), At(2024, 1, 1)));
  EXPECT_FALSE(GetDaysBetween(At(2024, 1, 0), At(2024, 1, 1)));
  EXPECT_FALSE(GetSecondsBetween(At(2024, 14, 1), At(2024, 1, 1)));
}

TEST(GetSecondsBetween, DaysAndTimeOfDay) {
  EXPECT_EQ(GetSecondsBetween(At(2024, 3, 9, 23, 59, 59), At(2024, 3, 10, 0, 0, 1)), 2);
  EXPECT_EQ(GetSecondsBetween(At(2024, 3, 10, 0, 0, 1), At(2024, 3, 9, 23, 59, 59)), -2);
  // Milliseconds are dropped: 12:00:00.999 to 12:00:01.000 counts as one whole second.
  EXPECT_EQ(GetSecondsBetween(At(2024, 1, 1, 12, 0, 0, 999), At(2024, 1, 1, 12, 0, 1, 0)), 1);
  // 30 days times 86400 seconds gives 2592000.
  EXPECT_EQ(GetSecondsBetween(At(2024, 1, 1), At(2024, 1, 31)), 2592000);
}

TEST(UtcTimeFromTimespec, BreaksDownPosixTime) {
  // The 3661 seconds are 1 h 1 min 1 s after the day began, and 250000000 ns become 250 ms.
  const timespec t{951782400 + 3661, 250000000};  // 2000-02-29 01:01:01.250 UTC
  const SYSTEMTIME s = UtcTimeFromTimespec(t);
  EXPECT_EQ(s.wYear, 2000);
  EXPECT_EQ(s.wMonth, 2);
  EXPECT_EQ(s.wDay, 29);
  EXPECT_EQ(s.wHour, 1);
  EXPECT_EQ(s.wMinute, 1);
  EXPECT_EQ(s.wSecond, 1);
  EXPECT_EQ(s.wMilliseconds, 250);
}

}  // namespace
}  // namespace tessmoor
