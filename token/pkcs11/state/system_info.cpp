// The system record, the initialised flag, the library lock and the
// finalisation signal.
#include "system_info.h"

#include "halvex_log.h"
#include "velk/immortal.h"

#include <memory>

#include <chrono>
#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "init";
}

// The library's statics are never destroyed: an exit handler registered
// before the library was loaded (as OpenSSL's cleanup is) may still call
// C_Finalize or C_CloseAllSessions after the static destructors ran.
CRYPTOKI_SYSTEM_INFO& systemInfo() {
  static velk::Immortal<CRYPTOKI_SYSTEM_INFO> info;
  return info.value;
}

namespace {
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last). A library still
// initialised (the program ended without C_Finalize) is left as it is: its
// tokens would close their containers and connections on the card, and no
// card command may run while the process ends (the libraries it needs may
// be torn down already). The process's end releases what it holds.
__attribute__((destructor)) void freeSystemInfo() {
  if (isInitialized()) return;
  std::destroy_at(&systemInfo());
}
}  // namespace

std::atomic<uint32_t>& initializedFlag() {
  static std::atomic<uint32_t> flag{0};
  return flag;
}

CK_RV CII_InitSystemInfo(CRYPTOKI_SYSTEM_INFO* info) {
  if (info == nullptr) {
    HLOG_ERROR("--------->CII_InitSystemInfo", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  info->slotCount = 0;
  info->noLock = CK_FALSE;
  info->savedArgs.flags = 0;
  info->savedArgs.pReserved = nullptr;
  info->slotList.reset();
  info->info = CK_INFO{};
  std::memset(info->info.manufacturerID, ' ', sizeof info->info.manufacturerID);
  std::memset(info->info.libraryDescription, ' ', sizeof info->info.libraryDescription);
  return CKR_OK;
}

CK_RV lockLibrary() {
  CRYPTOKI_SYSTEM_INFO& s = systemInfo();
  if (s.noLock || s.savedArgs.LockMutex == nullptr) return CKR_OK;
  if (s.savedArgs.LockMutex(s.libraryMutex) != CKR_OK) {
    HLOG_ERROR("--------->LockMutex", CKR_MUTEX_BAD);
    return CKR_MUTEX_BAD;
  }
  return CKR_OK;
}

CK_RV unlockLibrary() {
  CRYPTOKI_SYSTEM_INFO& s = systemInfo();
  if (s.noLock || s.savedArgs.UnlockMutex == nullptr) return CKR_OK;
  if (s.savedArgs.UnlockMutex(s.libraryMutex) != CKR_OK) {
    HLOG_ERROR("--------->UnlockMutex", CKR_MUTEX_BAD);
    return CKR_MUTEX_BAD;
  }
  return CKR_OK;
}

WaitSignal& waitSignal() {
  static velk::Immortal<WaitSignal> signal;
  return signal.value;
}

CallGate& callGate() {
  static velk::Immortal<CallGate> gate;
  return gate.value;
}

bool CallGate::enter() {
  std::lock_guard lock(mutex_);
  if (!isInitialized()) return false;
  ++inFlight_;
  return true;
}

void CallGate::leave() {
  std::lock_guard lock(mutex_);
  if (--inFlight_ == 0) cv_.notify_all();
}

bool CallGate::close() {
  std::lock_guard lock(mutex_);
  return initializedFlag().exchange(0) != 0;
}

void CallGate::drain() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return inFlight_ == 0; });
}

bool WaitSignal::enter(uint64_t* generation) {
  std::lock_guard lock(mutex_);
  if (!isInitialized()) return false;
  *generation = generation_;
  ++waiters_;
  return true;
}

void WaitSignal::leave() {
  std::lock_guard lock(mutex_);
  --waiters_;
  cv_.notify_all();
}

bool WaitSignal::sleep(uint64_t generation, unsigned ms) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return generation_ != generation; });
  return generation_ == generation;
}

bool WaitSignal::current(uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generation_ == generation;
}

void WaitSignal::finalized() {
  std::unique_lock lock(mutex_);
  ++generation_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return waiters_ == 0; });
}

}  // namespace halvex
