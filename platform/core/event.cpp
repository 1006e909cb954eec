// In-process manual- and auto-reset events.
#include "velk/platform.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// lock guards signaled; the flag alone carries the state, so a set with no waiter is kept for the
// next wait.
struct velk_event {
  std::mutex lock;
  std::condition_variable changed;  // waits on the steady (monotonic) clock
  bool manualReset = false;
  bool signaled = false;
};

extern "C" {

VELK_API velk_event* velk_event_create(int manual_reset, int initial_state) {
  auto e = std::make_unique<velk_event>();
  e->manualReset = manual_reset != 0;
  e->signaled = initial_state != 0;
  return e.release();
}

VELK_API int velk_event_set(velk_event* e) {
  if (e == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  {
    std::lock_guard guard(e->lock);
    // The flag changes under the lock and the notify follows once the lock is dropped, so a woken
    // waiter finds the flag already set.
    e->signaled = true;
  }
  // A manual-reset event releases every waiter, an auto-reset one a single one.
  if (e->manualReset) e->changed.notify_all();
  else e->changed.notify_one();
  return 1;
}

VELK_API int velk_event_reset(velk_event* e) {
  if (e == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard guard(e->lock);
  e->signaled = false;
  return 1;
}

VELK_API uint32_t velk_event_wait(velk_event* e, uint32_t timeout_ms) {
  if (e == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return VELK_WAIT_FAILED;
  }
  std::unique_lock guard(e->lock);
  // With the predicate, a spurious wakeup goes back to waiting, and a zero timeout tests the flag
  // against a deadline already due.
  auto isSet = [e] { return e->signaled; };
  if (timeout_ms == VELK_INFINITE) {
    e->changed.wait(guard, isSet);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!e->changed.wait_until(guard, deadline, isSet)) return VELK_WAIT_TIMEOUT;
  }
  // Still under the lock, so with an auto-reset event only one waiter takes each set.
  if (!e->manualReset) e->signaled = false;
  return VELK_WAIT_OBJECT_0;
}

// The unique_ptr deletes the event; a null pointer does nothing.
VELK_API void velk_event_close(velk_event* e) { std::unique_ptr<velk_event> owned(e); }

}  // extern "C"
