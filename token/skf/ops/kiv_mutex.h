// The named mutexes of Pemberx over the platform's named mutexes.
#pragma once

#include "velk/platform.h"

#include <cstdint>
#include <memory>

namespace pemberx {

// "Global\PEMBERXMUTEX": one mutex for every card command of every token.
inline constexpr const char* kDeviceMutexName = "Global\\PEMBERXMUTEX";
// "Global\KIVLOCKDEVMUTEX": the device lock.
inline constexpr const char* kLockDevMutexName = "Global\\KIVLOCKDEVMUTEX";
// The wait for the device mutex.
inline constexpr std::uint32_t kDeviceMutexTimeoutMs = 5000;

inline constexpr std::uint32_t kMutexTimedOut = 1;
inline constexpr std::uint32_t kMutexFailed = 0xFFFFFFFFu;

}  // namespace pemberx

// Opens the named mutex, creating it (not owned) when it does not exist;
// NULL when creation fails or the open failed for another reason.
velk_mutex* Kiv_CreateMutex(const char* name);
// Waits at most 5000 ms: 0 acquired (abandoned counts as acquired),
// 1 timed out, 0xFFFFFFFF failed.
std::uint32_t Kiv_AcquireMutex(velk_mutex* mutex);
// The same with the caller's time-out in milliseconds.
std::uint32_t Kiv_WaitLockDevMutex(velk_mutex* mutex, std::uint32_t timeoutMs);
// 0, or 0xFFFFFFFF when this thread does not own it (or the release fails).
std::uint32_t Kiv_ReleaseMutex(velk_mutex* mutex);
// Closes the handle; returns 0.
std::uint32_t Kiv_DeleteMutex(velk_mutex* mutex);

namespace pemberx {

struct MutexCloser {
  void operator()(velk_mutex* mutex) const { Kiv_DeleteMutex(mutex); }
};
// An open handle of a named mutex, closed with its owner.
using MutexHandle = std::unique_ptr<velk_mutex, MutexCloser>;

// Holds a named mutex from a successful acquire until Release() or the end
// of its scope, so the mutex is released on every path.
class MutexHold {
 public:
  explicit MutexHold(velk_mutex* mutex)
      : mutex_(mutex), acquireResult_(Kiv_AcquireMutex(mutex)), held_(acquireResult_ == 0) {}
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  ~MutexHold() { Release(); }

  // 0 when the mutex is held; else the raw 1 or 0xFFFFFFFF.
  std::uint32_t AcquireResult() const { return acquireResult_; }
  // Kiv_ReleaseMutex's result; 0 when it was not held.
  std::uint32_t Release() {
    if (!held_) return 0;
    held_ = false;
    return Kiv_ReleaseMutex(mutex_);
  }

 private:
  velk_mutex* mutex_;
  std::uint32_t acquireResult_;
  bool held_;
};

}  // namespace pemberx
