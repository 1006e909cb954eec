// The shared-memory blocks behind named mutexes, mapped once per process.
#ifndef VELK_PLATFORM_CORE_MUTEX_MAPPING_H
#define VELK_PLATFORM_CORE_MUTEX_MAPPING_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace velk {

// Lives in the shared-memory object; the creator sets `ready` once the mutex
// is initialised, and openers use the mutex only after seeing it.
struct SharedMutexBlock {
  pthread_mutex_t mutex;
  std::atomic<std::uint32_t> ready;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the ready flag must work across processes");

// One mapping per object and process: a locked robust mutex is linked into
// the owning thread's robust list by its address, so it must stay mapped at
// one address while any thread of the process holds it.
struct MutexMapping {
  std::string shmName;
  SharedMutexBlock* block = nullptr;
  std::size_t handles = 0;          // open handles; guarded by the table lock
  std::atomic<std::int64_t> holds{0};  // acquisitions not yet released
};

enum class MappingOpen { Opened, Created, NotFound, Failed };

struct MappingResult {
  MutexMapping* mapping = nullptr;
  MappingOpen how = MappingOpen::Failed;
  std::uint32_t error = 0;  // last-error code when no mapping
};

// Finds or maps the object; with `create` it is created when absent. The
// returned mapping carries one more handle.
MappingResult acquireMapping(const std::string& shmName, bool create);

// Drops one handle; unmaps when no handle is left and no thread of this
// process holds the mutex.
void releaseMapping(MutexMapping* mapping);

}  // namespace velk

#endif
