// The library's own mutex functions: a recursive mutex, as a critical
// section is, allocated by each CreateMutex.
#include "halvex_log.h"
#include "life_cycle.h"

#include <memory>
#include <mutex>
#include <new>

namespace halvex {
namespace {
constexpr char kLogFile[] = "init";
}

CK_RV CII_CreateWin32Mutex(CK_VOID_PTR_PTR mutex) {
  HLOG_DEBUG("======>Create WIN32 mutex object", 0);
  if (mutex == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<std::recursive_mutex> created;
  try {
    created = std::make_unique<std::recursive_mutex>();
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("------>P11_malloc", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  *mutex = created.release();  // owned by the caller until DestroyMutex
  return CKR_OK;
}

CK_RV CII_DestroyWin32Mutex(CK_VOID_PTR mutex) {
  HLOG_DEBUG("======>destroy WIN32 mutex object", 0);
  std::unique_ptr<std::recursive_mutex> owned(static_cast<std::recursive_mutex*>(mutex));
  return CKR_OK;
}

CK_RV CII_LockWin32Mutex(CK_VOID_PTR mutex) {
  if (mutex == nullptr) return CKR_MUTEX_BAD;
  static_cast<std::recursive_mutex*>(mutex)->lock();
  return CKR_OK;
}

CK_RV CII_UnlockWin32Mutex(CK_VOID_PTR mutex) {
  if (mutex == nullptr) return CKR_MUTEX_BAD;
  static_cast<std::recursive_mutex*>(mutex)->unlock();
  return CKR_OK;
}

}  // namespace halvex
