// Steps that must fall within one second of the real-time clock, as a file
// system that keeps whole seconds gives them one file time: a test starts
// them early in a second and tells afterwards whether they stayed in it
// (when they did not, the case did not come about, and it tries again).
#ifndef VELK_TESTING_HARNESS_ONE_SECOND_H
#define VELK_TESTING_HARNESS_ONE_SECOND_H

#include <time.h>

#include <chrono>
#include <thread>

namespace velktest {

inline timespec realNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The second the real-time clock is in.
inline time_t currentSecond() { return realNow().tv_sec; }

// Sleeps until `into` past the start of the next second; that second.
inline time_t startNextSecond(std::chrono::milliseconds into) {
  const timespec now = realNow();
  const auto left = std::chrono::seconds(1) - std::chrono::nanoseconds(now.tv_nsec) + into;
  std::this_thread::sleep_for(left);
  return now.tv_sec + 1;
}

// Sleeps until `into` past the start of `second` (at once when that is past).
inline void sleepUntilInto(time_t second, std::chrono::milliseconds into) {
  const timespec now = realNow();
  const auto left = std::chrono::seconds(second - now.tv_sec) - std::chrono::nanoseconds(now.tv_nsec) + into;
  if (left > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(left);
}

}  // namespace velktest

#endif
