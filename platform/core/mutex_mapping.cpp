#include "mutex_mapping.h"

#include "velk/unique_fd.h"

#include "velk/platform.h"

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

// Creates the object; EEXIST in `err` when another process was first.
SharedMutexBlock* createBlock(const std::string& shmName, int& err) {
  UniqueFd fd(shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    err = errno;
    return nullptr;
  }
  // System-wide like a Global\ mutex: every user's processes share it.
  fchmod(fd.get(), 0666);
  SharedMutexBlock* block = nullptr;
  if (ftruncate(fd.get(), sizeof(SharedMutexBlock)) == 0) block = mapBlock(fd.get());
  if (block == nullptr || !initMutex(&block->mutex)) {
    err = errno != 0 ? errno : EINVAL;
    if (block != nullptr) unmapBlock(block);
    shm_unlink(shmName.c_str());
    return nullptr;
  }
  block->ready.store(1, std::memory_order_release);
  return block;
}

// Opens an existing object, waiting briefly for its creator to finish.
SharedMutexBlock* openBlock(const std::string& shmName, int& err) {
  UniqueFd fd(shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    err = errno;
    return nullptr;
  }
  for (int waited = 0;; ++waited) {
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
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
  SharedMutexBlock* block = mapBlock(fd.get());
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

  if (auto it = t.byName.find(shmName); it != t.byName.end()) {
    ++it->second->handles;
    return {it->second.get(), MappingOpen::Opened, 0};
  }

  SharedMutexBlock* block = nullptr;
  MappingOpen how = MappingOpen::Opened;
  int err = 0;
  // The object may vanish between a failed create and the open (someone
  // unlinked it), so go round until one of the two holds.
  for (int attempt = 0; attempt < 8 && block == nullptr; ++attempt) {
    err = 0;
    block = openBlock(shmName, err);
    if (block != nullptr || err != ENOENT || !create) break;
    block = createBlock(shmName, err);
    if (block != nullptr) how = MappingOpen::Created;
    else if (err != EEXIST) break;
  }
  if (block == nullptr) {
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
  if (mapping->handles > 0) --mapping->handles;
  if (mapping->handles != 0 || mapping->holds.load() > 0) return;
  unmapBlock(mapping->block);
  t.byName.erase(mapping->shmName);
}

}  // namespace velk
