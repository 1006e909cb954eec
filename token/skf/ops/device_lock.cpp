// The device lock: "Global\KIVLOCKDEVMUTEX", one mutex for all tokens of the
// machine, owned by the thread that locked it.
//
// The process keeps one handle of it, opened on first use and never closed
// or replaced: the owner is a thread, and another thread of the process may
// be waiting on the same handle while the owner unlocks.
#include "device_ops.h"

#include "kiv_globals.h"
#include "kiv_log.h"
#include "kiv_mutex.h"
#include "skf/skf_results.h"

velk_mutex* Kiv_LockDevMutex() {
  velk_mutex* current = g_hLockDevMutex.load();
  if (current != nullptr) return current;
  velk_mutex* opened = Kiv_CreateMutex(pemberx::kLockDevMutexName);
  if (opened == nullptr) return nullptr;
  // Two first uses at once: the one that stores its handle wins, the other
  // closes its own and takes the stored one.
  if (!g_hLockDevMutex.compare_exchange_strong(current, opened)) {
    Kiv_DeleteMutex(opened);
    return current;
  }
  return opened;
}

std::uint32_t Kiv_LockDev(std::uint32_t ulTimeOut) {
  KIV_LOG_DEBUG("Kiv_LockDev begin.", ulTimeOut);
  velk_mutex* lock = Kiv_LockDevMutex();
  if (lock == nullptr) {
    KIV_LOG_ERROR("SKF_LockDev->Kiv_CreateMutex", 0);
    return SAR_NOT_EVENTERR;
  }
  const std::uint32_t result = Kiv_WaitLockDevMutex(lock, ulTimeOut);
  if (result != 0) {
    KIV_LOG_ERROR("SKF_LockDev->Kiv_WaitLockDevMutex", result);
    return result;
  }
  KIV_LOG_DEBUG("Kiv_LockDev end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_UnlockDev() {
  KIV_LOG_DEBUG("Kiv_UnlockDev begin.", 0);
  velk_mutex* lock = g_hLockDevMutex.load();
  if (lock == nullptr || Kiv_ReleaseMutex(lock) != 0) {
    KIV_LOG_ERROR("SKF_UnlockDev->Kiv_ReleaseMutex(g_hLockDevMutex)", 0);
    return pemberx::kMutexFailed;
  }
  KIV_LOG_DEBUG("Kiv_UnlockDev end.", 0);
  return SAR_OK;
}
