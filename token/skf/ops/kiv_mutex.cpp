/*
 * Wraps the platform's named mutexes in this library's results of 0, 1 and 0xFFFFFFFF. In use, a
 * name is opened or created, waited on with a fixed or caller-given time-out, then released and
 * finally closed.
 */
#include "kiv_mutex.h"

#include "kiv_log.h"

velk_mutex* Kiv_CreateMutex(const char* name) {
  velk_mutex* mutex = velk_mutex_open(name);
  if (mutex != nullptr) return mutex;
  // Only a mutex that does not exist yet is created; an open that fails for any other reason
  // returns NULL at once.
  if (velk_get_last_error() != VELK_ERROR_FILE_NOT_FOUND) return nullptr;
  KIV_LOG_DEBUG("Kiv_CreateMutex->CreateMutex.", 0);
  mutex = velk_mutex_create(name);
  if (mutex == nullptr) KIV_LOG_ERROR("Kiv_CreateMutex->CreateMutex.", velk_get_last_error());
  return mutex;
}

std::uint32_t Kiv_WaitLockDevMutex(velk_mutex* mutex, std::uint32_t timeoutMs) {
  switch (velk_mutex_wait(mutex, timeoutMs)) {
    case VELK_WAIT_OBJECT_0:
    case VELK_WAIT_ABANDONED:  // the owner died holding it: ours now
      return 0;
    case VELK_WAIT_TIMEOUT:
      return pemberx::kMutexTimedOut;
    default:
      return pemberx::kMutexFailed;
  }
}

std::uint32_t Kiv_AcquireMutex(velk_mutex* mutex) {
  return Kiv_WaitLockDevMutex(mutex, pemberx::kDeviceMutexTimeoutMs);
}

std::uint32_t Kiv_ReleaseMutex(velk_mutex* mutex) {
  return velk_mutex_release(mutex) != 0 ? 0 : pemberx::kMutexFailed;
}

std::uint32_t Kiv_DeleteMutex(velk_mutex* mutex) {
  velk_mutex_close(mutex);
  return 0;
}
