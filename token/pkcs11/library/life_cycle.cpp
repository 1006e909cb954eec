// C_Initialize, C_Finalize and C_GetInfo, and the attach and detach
// handlers.
#include "life_cycle.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "skf_binding.h"
#include "slot_list.h"

#include <cstring>

namespace halvex {
namespace {

// A log name apart from the exports' "entry", used by the life-cycle code below.
constexpr char kLogFile[] = "init";

// True only when all four mutex functions are set. Both C_Initialize and C_Finalize use it to
// choose between the locked and the no-lock mode.
bool allFour(const CK_C_INITIALIZE_ARGS& a) {
  return a.CreateMutex != nullptr && a.DestroyMutex != nullptr && a.LockMutex != nullptr &&
         a.UnlockMutex != nullptr;
}

// Installs the recursive-mutex functions of own_mutex.cpp and leaves flags and pReserved as they
// were.
void installOwn(CK_C_INITIALIZE_ARGS* saved) {
  saved->CreateMutex = CII_CreateWin32Mutex;
  saved->DestroyMutex = CII_DestroyWin32Mutex;
  saved->LockMutex = CII_LockWin32Mutex;
  saved->UnlockMutex = CII_UnlockWin32Mutex;
}

// Clears all six fields, so allFour is false afterwards.
void forgetFunctions(CK_C_INITIALIZE_ARGS* saved) {
  saved->CreateMutex = nullptr;
  saved->DestroyMutex = nullptr;
  saved->LockMutex = nullptr;
  saved->UnlockMutex = nullptr;
  saved->flags = 0;
  saved->pReserved = nullptr;
}

// A failed C_Initialize leaves nothing behind: the mutex it created goes and
// the functions it installed are forgotten.
void undoInitialize(CRYPTOKI_SYSTEM_INFO& s, bool mutexCreated) {
  // The mutex is destroyed only when this C_Initialize created it. After a CreateMutex failure,
  // undoInitialize is called with false, so nothing is destroyed.
  if (mutexCreated && s.savedArgs.DestroyMutex != nullptr) {
    s.savedArgs.DestroyMutex(s.libraryMutex);
  }
  s.libraryMutex = nullptr;
  forgetFunctions(&s.savedArgs);
}

}  // namespace

CK_RV CII_SetHalvexInfo(CK_INFO* info) {
  if (info == nullptr) {
    HLOG_ERROR("--------->CII_SetHalvexInfo", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  static constexpr char kManufacturer[] = "Kiv co.,ltd";
  static constexpr char kDescription[] = "Kiv for ukey";
  // The two version fields are fixed values, reported through C_GetInfo.
  info->cryptokiVersion = {2, 2};
  // Blank-padded, without a terminator.
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  // The 11 text bytes are copied without the terminator. The remaining 21 bytes of the 32-byte
  // field keep the blanks just set.
  std::memcpy(info->manufacturerID, kManufacturer, sizeof kManufacturer - 1);
  info->flags = 0;
  std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  // The 12-byte description fills the front of the field; the other 20 bytes stay blank.
  std::memcpy(info->libraryDescription, kDescription, sizeof kDescription - 1);
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// With no arguments at all, the library's own mutex is used. A non-null pReserved is refused.
// Otherwise the outcome depends on how many of the four functions are given: none, all four, or
// only some.
CK_RV CI_SetMutextFunctions(CK_C_INITIALIZE_ARGS* saved, const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) {
    HLOG_DEBUG("=========>Use the Cryptoki self mutex for NULL input", 0);
    installOwn(saved);
    return CKR_OK;
  }
  if (args->pReserved != nullptr) {
    HLOG_ERROR("--------->initlial pArgs->pReserved != NULL_PTR", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  // Each comparison adds 0 or 1. For example, giving only CreateMutex and LockMutex makes given 2,
  // which falls through to CKR_ARGUMENTS_BAD.
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (given == 0) {
    // With no functions given and CKF_OS_LOCKING_OK unset, nothing is installed. allFour then
    // fails and C_Initialize takes the no-lock mode.
    if ((args->flags & CKF_OS_LOCKING_OK) != 0) {
      HLOG_DEBUG("=========>Use the Cryptoki self mutex", 0);
      installOwn(saved);
    }
    return CKR_OK;
  }
  if (given == 4) {
    HLOG_DEBUG("=========>Use the Cryptoki application mutex", 0);
    saved->CreateMutex = args->CreateMutex;
    saved->DestroyMutex = args->DestroyMutex;
    saved->LockMutex = args->LockMutex;
    saved->UnlockMutex = args->UnlockMutex;
    return CKR_OK;
  }
  HLOG_ERROR("--------->Application input wrong mutex", CKR_ARGUMENTS_BAD);
  return CKR_ARGUMENTS_BAD;
}

CK_RV CI_Initialize() {
  CRYPTOKI_SYSTEM_INFO& s = systemInfo();
  // The steps run in order and stop at the first failure, returning that step's code.
  CK_RV rv = CII_SetHalvexInfo(&s.info);
  if (rv != CKR_OK) {
    HLOG_ERROR("-------->CI_SetHalvexInfo", rv);
    return rv;
  }
  CII_LoadDeviceSettings();
  rv = CII_Kiv_Initialize();
  if (rv != CKR_OK) {
    HLOG_ERROR("--------->CII_Kiv_Initialize", rv);
    return rv;
  }
  rv = CII_CreateSlotAndToken(&s);
  if (rv != CKR_OK) {
    HLOG_ERROR("--------->CII_InitSlotAndToken", rv);
    return rv;
  }
  // The flag is set only after every step succeeded, so isInitialized stays false after any
  // failure above.
  initializedFlag() = 1;
  return CKR_OK;
}

CK_RV CI_Finalize() {
  // Slots and tokens go first; the system info, including the no-lock flag, is reset after them.
  CK_RV rv = CII_DestroySlotAndToken();
  if (rv != CKR_OK) {
    HLOG_ERROR("--------->CII_DestroySlotAndToken", rv);
    return rv;
  }
  rv = CII_InitSystemInfo(&systemInfo());
  if (rv != CKR_OK) {
    HLOG_ERROR("--------->CII_InitSystemInfo", rv);
    return rv;
  }
  return CKR_OK;
}

CK_RV CI_GetInfo(CK_INFO_PTR pInfo) {
  // The initialised check is repeated here even though templateA has already entered the gate.
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_INFO& info = systemInfo().info;
  pInfo->cryptokiVersion = info.cryptokiVersion;
  // Copies the full fixed-size fields, blank padding included, from the info CII_SetHalvexInfo
  // filled.
  std::memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof pInfo->manufacturerID);
  pInfo->flags = info.flags;
  std::memcpy(pInfo->libraryDescription, info.libraryDescription,
              sizeof pInfo->libraryDescription);
  pInfo->libraryVersion = info.libraryVersion;
  return CKR_OK;
}

// Binds the SKF functions when the process attaches, before any C_Initialize runs.
void processAttach() { CII_BindSKFFunctions(); }

void processDetach() {
  // Exit may run this while other threads are still inside an initialised
  // library: the SKF library then stays loaded.
  if (isInitialized()) return;
  CII_FreeSKFLibrary();
}

}  // namespace halvex

using namespace halvex;

extern "C" CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // The log is set up before the initialised check, so even a refused second call runs it.
  CII_LogInit();
  HLOG_DEBUG("{===>C_Initialize starting", 0);
  if (isInitialized()) {
    HLOG_ERROR("--------->Halvex Already Initialized", CKR_CRYPTOKI_ALREADY_INITIALIZED);
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  CRYPTOKI_SYSTEM_INFO& s = systemInfo();
  // The system info is reset before the arguments are read, so nothing from an earlier life cycle
  // is kept.
  if (CII_InitSystemInfo(&s) != CKR_OK) {
    HLOG_ERROR("--------->CII_InitSystemInfo", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
  HLOG_DEBUG(args != nullptr ? "=========>InitArgs Value is Not NULL"
                             : "=========>InitArgs Value is NULL",
             0);
  HLOG_DEBUG("=========>InitArgs flag", args != nullptr ? args->flags : 0);
  if (const CK_RV rv = CI_SetMutextFunctions(&s.savedArgs, args); rv != CKR_OK) {
    HLOG_ERROR("--------->CI_SetMutextFunctions", rv);
    // Clears anything CI_SetMutextFunctions may have written, so a refused call leaves no
    // functions behind.
    forgetFunctions(&s.savedArgs);
    return rv;
  }
  // A null pInitArgs installs the library's own functions, so it takes this locked branch. Only
  // zero functions without CKF_OS_LOCKING_OK lead to the else branch.
  if (allFour(s.savedArgs)) {
    s.noLock = CK_FALSE;
    CK_VOID_PTR mutex = nullptr;
    if (s.savedArgs.CreateMutex(&mutex) != CKR_OK) {
      HLOG_ERROR("--------->CreateMutex", CKR_MUTEX_BAD);
      undoInitialize(s, false);
      return CKR_MUTEX_BAD;
    }
    s.libraryMutex = mutex;
    // CI_Initialize then runs holding the new mutex.
    if (s.savedArgs.LockMutex(s.libraryMutex) != CKR_OK) {
      HLOG_ERROR("--------->LockMutex", CKR_MUTEX_BAD);
      undoInitialize(s, true);
      return CKR_MUTEX_BAD;
    }
    const CK_RV rv = CI_Initialize();
    if (rv != CKR_OK) {
      // The mutex is unlocked before undoInitialize, because undoInitialize destroys it.
      s.savedArgs.UnlockMutex(s.libraryMutex);
      HLOG_ERROR("--->CI_Initialize", rv);
      undoInitialize(s, true);
      return rv;
    }
    if (s.savedArgs.UnlockMutex(s.libraryMutex) != CKR_OK) {
      HLOG_ERROR("--------->UnlockMutex", CKR_MUTEX_BAD);
      return CKR_MUTEX_BAD;
    }
  } else {
    // No mutex is created in this mode, and libraryMutex is left untouched.
    s.noLock = CK_TRUE;
    const CK_RV rv = CI_Initialize();
    if (rv != CKR_OK) {
      HLOG_ERROR("--->CI_Initialize", rv);
      return rv;
    }
  }
  HLOG_DEBUG("}===>C_Initialize complete", 0);
  return CKR_OK;
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  HLOG_DEBUG("int C_Finalize()", 0);
  HLOG_DEBUG("{===>C_Finalize starting", 0);
  if (!isInitialized()) {
    HLOG_ERROR("--------->Halvex not Initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // A non-null pReserved is refused before the gate is closed, so the library stays fully usable.
  if (pReserved != nullptr) {
    HLOG_ERROR("--------->pReserved is not NULL_PTR", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  // New calls are refused from here on; the calls already inside finish,
  // and blocked slot-event waits end, before anything they use goes.
  if (!callGate().close()) {
    HLOG_ERROR("--------->Halvex not Initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // Waits for the calls already inside the gate, then ends blocked slot-event waits, before the
  // teardown starts.
  callGate().drain();
  waitSignal().finalized();
  CRYPTOKI_SYSTEM_INFO& s = systemInfo();
  // The teardown clears the no-lock flag; the mode is decided here.
  const bool withLock = s.noLock == CK_FALSE && allFour(s.savedArgs);
  // The functions and the mutex are copied before the teardown, so the unlock and destroy below
  // use what C_Initialize left, whatever CI_Finalize does to s.
  const CK_C_INITIALIZE_ARGS functions = s.savedArgs;
  CK_VOID_PTR mutex = s.libraryMutex;
  if (withLock && functions.LockMutex(mutex) != CKR_OK) {
    HLOG_ERROR("--------->LockMutex", CKR_MUTEX_BAD);
    return CKR_MUTEX_BAD;
  }
  const CK_RV rv = CI_Finalize();
  if (rv != CKR_OK) {
    // On a failed teardown, the mutex is unlocked but kept, along with the saved functions.
    if (withLock) functions.UnlockMutex(mutex);
    HLOG_ERROR("--->CI_Finalize", rv);
    return rv;
  }
  // The no-lock mode counts as unlocked without any call.
  const bool unlocked = !withLock || functions.UnlockMutex(mutex) == CKR_OK;
  if (!unlocked) {
    HLOG_ERROR("--------->UnlockMutex", CKR_MUTEX_BAD);
    return CKR_MUTEX_BAD;
  }
  HLOG_DEBUG("}===>C_Finalize complete", 0);
  // The mutex is destroyed only after it was unlocked; DestroyMutex's result is not checked.
  if (withLock) functions.DestroyMutex(mutex);
  s.libraryMutex = nullptr;
  // Clears the saved functions so the next C_Initialize starts from empty.
  forgetFunctions(&s.savedArgs);
  return CKR_OK;
}
