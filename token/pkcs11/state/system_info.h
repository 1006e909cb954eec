// The library's global state: the system record and the initialised flag,
// the lock the entry points take, and the signal that ends slot-event
// waits when another thread finalises.
#pragma once

#include "pkcs11/pkcs11.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace halvex {

struct SlotTable;  // the five slots (slots layer)

struct CRYPTOKI_SYSTEM_INFO {
  // Slots holding a token: the software token plus each USB token.
  std::atomic<uint32_t> slotCount{0};
  CK_VOID_PTR libraryMutex = nullptr;
  CK_BBOOL noLock = CK_FALSE;
  // The mutex functions in use: all four set or all four null.
  CK_C_INITIALIZE_ARGS savedArgs{};
  std::shared_ptr<SlotTable> slotList;
  CK_INFO info{};
};

CRYPTOKI_SYSTEM_INFO& systemInfo();
// Non-zero from a successful initialisation until finalisation starts.
std::atomic<uint32_t>& initializedFlag();
inline bool isInitialized() { return initializedFlag().load() != 0; }

// Resets the record: counts, flags, slot list and CK_INFO (its two texts
// all blanks); the mutex and the saved functions stay.
CK_RV CII_InitSystemInfo(CRYPTOKI_SYSTEM_INFO* info);

// The library lock as the entry points take it: nothing in the no-lock
// mode; CKR_MUTEX_BAD when the mutex function fails.
CK_RV lockLibrary();
CK_RV unlockLibrary();

// Slot-event waits and finalisation. A waiter enters with the generation it
// saw; finalisation moves the generation on, wakes every waiter and waits
// until they have left, so the library mutex outlives their use of it.
class WaitSignal {
 public:
  // False when the library is not initialised.
  bool enter(uint64_t* generation);
  void leave();
  // Sleeps up to `ms`; false when the generation moved on (finalised).
  bool sleep(uint64_t generation, unsigned ms);
  bool current(uint64_t generation);
  // Called by C_Finalize after the teardown, before the mutex goes.
  void finalized();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  int waiters_ = 0;
};
WaitSignal& waitSignal();

// The calls in flight. Every entry point enters before it touches the
// library's state and leaves when done; C_Finalize closes the gate (later
// calls get CKR_CRYPTOKI_NOT_INITIALIZED) and waits until the calls inside
// have left before it tears anything down.
class CallGate {
 public:
  // False when the library is not initialised.
  bool enter();
  void leave();
  // Clears the initialised flag; false when it was clear already (another
  // finalisation runs or ran).
  bool close();
  // Waits until every call that entered has left.
  void drain();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inFlight_ = 0;
};
CallGate& callGate();

// One call through the gate: entered by the constructor, left by the
// destructor when it entered.
class GateCall {
 public:
  GateCall() : entered_(callGate().enter()) {}
  ~GateCall() {
    if (entered_) callGate().leave();
  }
  GateCall(const GateCall&) = delete;
  GateCall& operator=(const GateCall&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace halvex
