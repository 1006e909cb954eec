/*
 * Computes the update timer's period from a seed made of the local minute, second and millisecond,
 * and arms the timer only when NeedToCheckUpdate says a check is due.
 */
#include "app/process/update_timer.h"

#include "app/tasks/update_tasks.h"

namespace tessmoor::app {

uint32_t FirstRandom(uint32_t seed) { return ((seed * 214013u + 2531011u) >> 16) & 0x7FFFu; }

uint32_t UpdateTimerPeriod(const SYSTEMTIME& local, const RandomSource& random) {
  const uint32_t seed = local.wMinute * 3600000u + local.wSecond * 1000u + local.wMilliseconds;
  // Masking keeps any source's draw within 0 to 32767.
  return kUpdateTimerBase + kUpdateTimerStep * (random(seed) & 0x7FFFu);
}

std::optional<uint32_t> UpdateTimerToArm(const UpdateTimerClock& clock, const RandomSource& random) {
  if (!NeedToCheckUpdate(clock.now())) return std::nullopt;
  return UpdateTimerPeriod(clock.local(), random);
}

}  // namespace tessmoor::app
