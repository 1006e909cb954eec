// The one-shot update timer of a start: armed only when the last check is
// old enough, with a period of 600,000 + 640 * r milliseconds, r one draw
// (0 to 32767) of the C library's generator seeded from the local time
// (minute * 3,600,000 + second * 1000 + milliseconds). Clock and random
// source are given, so tests choose them.
#ifndef TESSMOOR_APP_PROCESS_UPDATE_TIMER_H
#define TESSMOOR_APP_PROCESS_UPDATE_TIMER_H

#include "foundation/support/dates.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

namespace tessmoor::app {

inline constexpr uint32_t kUpdateTimerBase = 600000;
inline constexpr uint32_t kUpdateTimerStep = 640;

// Seeds and draws once; 0 to 32767.
using RandomSource = std::function<uint32_t(uint32_t seed)>;

// The generator of the platform the product came from (srand, then rand):
// state = state * 214013 + 2531011, the draw bits 16 to 30 of the state.
uint32_t FirstRandom(uint32_t seed);

uint32_t UpdateTimerPeriod(const SYSTEMTIME& local, const RandomSource& random = FirstRandom);

struct UpdateTimerClock {
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  std::function<SYSTEMTIME()> local = GetLocalTimeNow;
};

// The period to arm, or nullopt when no check is due (NeedToCheckUpdate).
std::optional<uint32_t> UpdateTimerToArm(const UpdateTimerClock& clock = {}, const RandomSource& random = FirstRandom);

}  // namespace tessmoor::app

#endif
