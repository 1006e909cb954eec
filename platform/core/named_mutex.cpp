// System-wide named mutexes: robust, process-shared, recursive pthread
// mutexes in POSIX shared memory, scoped by the system root.
#include "mutex_mapping.h"
#include "shm_name.h"
#include "system_root.h"

#include "velk/platform.h"

#include <cerrno>
#include <ctime>
#include <memory>

struct velk_mutex {
  velk::MutexMapping* mapping;
};

namespace {

velk_mutex* openNamed(const char* name, bool create) {
  if (name == nullptr || name[0] == '\0') {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string shmName = velk::mutexShmName(velk::canonicalSystemRoot(), name);
  velk::MappingResult r = velk::acquireMapping(shmName, create);
  if (r.mapping == nullptr) {
    velk_set_last_error(r.error);
    return nullptr;
  }
  auto handle = std::make_unique<velk_mutex>(velk_mutex{r.mapping});
  if (create) velk_set_last_error(r.how == velk::MappingOpen::Created ? 0 : VELK_ERROR_ALREADY_EXISTS);
  return handle.release();
}

timespec deadlineAfter(std::uint32_t timeoutMs) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

int lockWithin(pthread_mutex_t* mutex, std::uint32_t timeoutMs) {
  if (timeoutMs == VELK_INFINITE) return pthread_mutex_lock(mutex);
  if (timeoutMs == 0) return pthread_mutex_trylock(mutex);
  timespec deadline = deadlineAfter(timeoutMs);
  return pthread_mutex_timedlock(mutex, &deadline);
}

}  // namespace

extern "C" {

VELK_API velk_mutex* velk_mutex_open(const char* name) { return openNamed(name, false); }

VELK_API velk_mutex* velk_mutex_create(const char* name) { return openNamed(name, true); }

VELK_API uint32_t velk_mutex_wait(velk_mutex* m, uint32_t timeout_ms) {
  if (m == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return VELK_WAIT_FAILED;
  }
  pthread_mutex_t* mutex = &m->mapping->block->mutex;
  switch (int rc = lockWithin(mutex, timeout_ms)) {
    case 0:
      ++m->mapping->holds;
      return VELK_WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The owner died holding it: it is ours now, as an abandoned mutex.
      pthread_mutex_consistent(mutex);
      ++m->mapping->holds;
      return VELK_WAIT_ABANDONED;
    case ETIMEDOUT:
    case EBUSY:
      return VELK_WAIT_TIMEOUT;
    default:
      (void)rc;
      velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
      return VELK_WAIT_FAILED;
  }
}

VELK_API int velk_mutex_release(velk_mutex* m) {
  if (m == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  int rc = pthread_mutex_unlock(&m->mapping->block->mutex);
  if (rc != 0) {
    velk_set_last_error(rc == EPERM ? VELK_ERROR_NOT_OWNER : VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  --m->mapping->holds;
  return 1;
}

VELK_API void velk_mutex_close(velk_mutex* m) {
  if (m == nullptr) return;
  std::unique_ptr<velk_mutex> owned(m);
  velk::releaseMapping(owned->mapping);
}

}  // extern "C"
