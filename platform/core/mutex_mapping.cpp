/*
 * Maps, once per process, the shared-memory objects behind named mutexes, in a process-wide table
 * keyed by object name and guarded by one lock. acquireMapping reuses an entry and adds a handle,
 * or opens the object through openShared. The creator sizes it, initialises a process-shared
 * robust recursive mutex and then publishes `ready`, while an opener waits first for the size and
 * then for `ready`. releaseMapping drops a handle and unmaps only when no handle and no hold are
 * left. Failures come back as errno mapped to last-error codes.
 */
#include "mutex_mapping.h"

#include "velk/platform.h"
#include "velk/shared_open.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velk {

namespace {

// How long an opener waits for a creator that is still initialising.
constexpr int kReadyWaitMs = 2000;

// Owns every MutexMapping; pointers handed out stay valid until releaseMapping erases the entry.
struct MappingTable {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<MutexMapping>> byName;
};

// Never destroyed: handles may be closed from other libraries' exit code.
template <class T>
union Immortal {
  T value;
  Immortal() : value() {}
  ~Immortal() {}
};

MappingTable& table() {
  static Immortal<MappingTable> instance;
  return instance.value;
}

void sleepOneMs() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

SharedMutexBlock* mapBlock(int fd) {
  void* p = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedMutexBlock*>(p);
}

void unmapBlock(SharedMutexBlock* block) { munmap(block, sizeof(SharedMutexBlock)); }

// Robust, so the next locker learns that the owner died holding it; recursive, so its owning
// thread may lock it again. The attribute object is destroyed whatever the outcome.
bool initMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Sets up the object this process just made. On failure the object is
// removed again, so that the next opener makes it anew.
SharedMutexBlock* initBlock(int fd, const std::string& shmName, int& err) {
  // System-wide like a Global\ mutex: every user's processes share it.
  fchmod(fd, 0666);
  SharedMutexBlock* block = nullptr;
  if (ftruncate(fd, sizeof(SharedMutexBlock)) == 0) block = mapBlock(fd);
  if (block == nullptr || !initMutex(&block->mutex)) {
    // pthread calls return their error rather than set errno, so errno may still be 0 here; EINVAL
    // is reported then.
    err = errno != 0 ? errno : EINVAL;
    if (block != nullptr) unmapBlock(block);
    shm_unlink(shmName.c_str());
    return nullptr;
  }
  // The release store pairs with the acquire load in waitBlock, so an opener that reads 1 also
  // sees the initialised mutex.
  block->ready.store(1, std::memory_order_release);
  return block;
}

// Maps an object another process made, waiting briefly for its creator to
// finish.
SharedMutexBlock* waitBlock(int fd, int& err) {
  // Mapping is put off until ftruncate has grown the object, since touching a mapping past the
  // object's end faults. Each round sleeps about 1 ms, so each of the two waits lasts at most
  // about 2 s.
  for (int waited = 0;; ++waited) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      err = errno;
      return nullptr;
    }
    if (static_cast<std::size_t>(st.st_size) >= sizeof(SharedMutexBlock)) break;
    if (waited >= kReadyWaitMs) {
      err = EAGAIN;
      return nullptr;
    }
    sleepOneMs();
  }
  SharedMutexBlock* block = mapBlock(fd);
  if (block == nullptr) {
    err = errno;
    return nullptr;
  }
  for (int waited = 0; block->ready.load(std::memory_order_acquire) == 0; ++waited) {
    if (waited >= kReadyWaitMs) {
      unmapBlock(block);
      err = EAGAIN;
      return nullptr;
    }
    sleepOneMs();
  }
  return block;
}

std::uint32_t errorFromErrno(int err) {
  switch (err) {
    case ENOENT: return VELK_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return VELK_ERROR_ACCESS_DENIED;
    case ENOMEM: return VELK_ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
    case EINVAL: return VELK_ERROR_INVALID_PARAMETER;
    default: return VELK_ERROR_INVALID_HANDLE;
  }
}

}  // namespace

MappingResult acquireMapping(const std::string& shmName, bool create) {
  MappingTable& t = table();
  std::lock_guard guard(t.lock);

  // A mapped name never touches shared memory again and reports Opened, even when this process
  // made it.
  if (auto it = t.byName.find(shmName); it != t.byName.end()) {
    ++it->second->handles;
    return {it->second.get(), MappingOpen::Opened, 0};
  }

  SharedOpen opened = openShared(
      [&](int extra) { return shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | extra, 0666); }, create);
  int err = opened.error;
  SharedMutexBlock* block = nullptr;
  if (opened.fd) {
    err = 0;
    // err restarts at 0, so that only the init or wait step can set it.
    block = opened.created ? initBlock(opened.fd.get(), shmName, err) : waitBlock(opened.fd.get(), err);
  }
  const MappingOpen how = opened.created ? MappingOpen::Created : MappingOpen::Opened;
  if (block == nullptr) {
    // NotFound only for an absent object with create off; ENOENT while creating is Failed.
    MappingOpen failure = (err == ENOENT && !create) ? MappingOpen::NotFound : MappingOpen::Failed;
    return {nullptr, failure, errorFromErrno(err)};
  }

  auto mapping = std::make_unique<MutexMapping>();
  mapping->shmName = shmName;
  mapping->block = block;
  mapping->handles = 1;
  MutexMapping* raw = mapping.get();
  t.byName.emplace(shmName, std::move(mapping));
  return {raw, how, 0};
}

void releaseMapping(MutexMapping* mapping) {
  MappingTable& t = table();
  std::lock_guard guard(t.lock);
  // The check keeps an extra release from wrapping the count.
  if (mapping->handles > 0) --mapping->handles;
  // While a thread holds the mutex it stays mapped, as the robust list links it by address.
  if (mapping->handles != 0 || mapping->holds.load() > 0) return;
  unmapBlock(mapping->block);
  t.byName.erase(mapping->shmName);
}

}  // namespace velk
