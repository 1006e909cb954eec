// System-wide named mutexes, scoped by the system root: byte-range locks of
// open file descriptions on the root's mutex file (see lock_files.h). The
// kernel keeps the lock and drops it when its holder ends, however it ends;
// nothing another account writes into the file is more than a hint.
//
// Per name and process there is one entry with its own open file
// description. On it the process keeps a shared lock on the name's
// presence byte while it has a handle open (so that "the mutex exists"
// means "some process has it open", as with a Windows mutex), and the
// exclusive lock on the name's lock byte while one of its threads owns the
// mutex. Which thread owns it, and how often, is the entry's own business:
// the kernel's lock belongs to the description, not to a thread.
//
// The data of the file holds one hint per name: the owner writes the name's
// hash into its slot when it takes the mutex and clears it when it lets go,
// so a taker that finds the hash there knows the last owner died holding
// it (WAIT_ABANDONED). Anyone may write the slot, and a collision of two
// names in one slot may hide a death: the answer is a hint, the exclusion
// is the kernel's.
#include "lock_files.h"
#include "system_root.h"

#include "velk/immortal.h"
#include "velk/platform.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t kLockMask = (off_t{1} << 62) - 1;
constexpr off_t kPresenceBase = off_t{1} << 62;
constexpr off_t kPresenceMask = (off_t{1} << 61) - 1;
constexpr std::uint64_t kHintSlots = 65536;
// Polling for a lock held by another process: from 1 ms up to this.
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

struct MutexEntry {
  std::string key;
  std::uint64_t hash = 0;
  pid_t pid = 0;
  velk::UniqueFd fd;
  std::mutex lock;
  std::condition_variable released;
  std::optional<std::thread::id> owner;  // the thread of this process that owns it
  std::uint32_t depth = 0;
  std::uint32_t waiters = 0;  // threads inside velk_mutex_wait
  std::size_t handles = 0;    // guarded by the table's lock
};

struct MutexTable {
  std::mutex lock;
  pid_t pid = 0;
  std::unordered_map<std::string, std::unique_ptr<MutexEntry>> byKey;
};

// Never destroyed: handles may be closed from other libraries' exit code.
MutexTable& table() {
  static velk::Immortal<MutexTable> instance;
  return instance.value;
}

off_t lockOffset(std::uint64_t hash) { return static_cast<off_t>(hash) & kLockMask; }
off_t presenceOffset(std::uint64_t hash) { return kPresenceBase | (static_cast<off_t>(hash) & kPresenceMask); }
off_t hintOffset(std::uint64_t hash) { return static_cast<off_t>((hash % kHintSlots) * sizeof hash); }

struct flock byteLock(short type, off_t start) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  return fl;  // l_pid 0, as open-file-description locks want
}

bool setLock(int fd, short type, off_t start, bool wait) {
  for (;;) {
    struct flock fl = byteLock(type, start);
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open file description holds a lock on the byte that
// conflicts with `type`.
bool lockedByOthers(int fd, short type, off_t start) {
  struct flock fl = byteLock(type, start);
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The exclusive lock on the name's byte, polled until `deadline`.
enum class Taken { Yes, TimedOut, Failed };
Taken takeKernelLock(int fd, off_t start, std::optional<Clock::time_point> deadline) {
  if (!deadline) return setLock(fd, F_WRLCK, start, true) ? Taken::Yes : Taken::Failed;
  auto poll = std::chrono::milliseconds(1);
  for (;;) {
    if (setLock(fd, F_WRLCK, start, false)) return Taken::Yes;
    if (errno != EAGAIN && errno != EACCES) return Taken::Failed;
    const auto now = Clock::now();
    if (now >= *deadline) return Taken::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, *deadline - now));
    poll = std::min(poll * 2, kLongestPoll);
  }
}

std::uint64_t readHint(int fd, std::uint64_t hash) {
  std::uint64_t value = 0;
  return ::pread(fd, &value, sizeof value, hintOffset(hash)) == sizeof value ? value : 0;
}

void writeHint(int fd, std::uint64_t hash, std::uint64_t value) {
  (void)!::pwrite(fd, &value, sizeof value, hintOffset(hash));
}

std::uint32_t errorFromErrno(int err) {
  switch (err) {
    case ENOENT: return VELK_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return VELK_ERROR_ACCESS_DENIED;
    case ENOMEM: return VELK_ERROR_NOT_ENOUGH_MEMORY;
    default: return VELK_ERROR_INVALID_HANDLE;
  }
}

// A description of its own on the mutex file, with the presence lock.
bool openEntryFile(MutexEntry& e, std::uint32_t* error) {
  velk::LockFileOpen opened = velk::openLockFile(velk::LockFile::Mutexes, O_RDWR);
  if (!opened.fd) {
    *error = errorFromErrno(opened.error);
    return false;
  }
  // Best effort: another account's lock over the byte makes the name look
  // open elsewhere, which harms nothing.
  setLock(opened.fd.get(), F_RDLCK, presenceOffset(e.hash), false);
  e.fd = std::move(opened.fd);
  e.pid = ::getpid();
  return true;
}

// A process made by fork() shares its parent's descriptions, and with them
// the parent's locks: it takes descriptions of its own. Called under e.lock.
void ownEntryAfterFork(MutexEntry& e) {
  if (e.pid == ::getpid()) return;
  std::uint32_t ignored = 0;
  e.fd.reset();
  e.owner.reset();
  e.depth = 0;
  openEntryFile(e, &ignored);
}

velk_mutex* openNamed(const char* name, bool create) {
  if (name == nullptr || name[0] == '\0') {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string key = velk::canonicalSystemRoot() + '\n' + name;
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  if (t.pid != ::getpid()) {
    // The parent's entries stay with the parent: forgotten here, not freed,
    // as handles the child inherited still point at them.
    for (auto& [k, entry] : t.byKey) (void)entry.release();
    t.byKey.clear();
    t.pid = ::getpid();
  }
  if (auto it = t.byKey.find(key); it != t.byKey.end()) {
    ++it->second->handles;
    if (create) velk_set_last_error(VELK_ERROR_ALREADY_EXISTS);
    return reinterpret_cast<velk_mutex*>(it->second.get());
  }
  auto entry = std::make_unique<MutexEntry>();
  entry->key = key;
  entry->hash = velk::fnv1a64(name);
  std::uint32_t error = 0;
  if (!openEntryFile(*entry, &error)) {
    velk_set_last_error(error);
    return nullptr;
  }
  const bool existed = lockedByOthers(entry->fd.get(), F_WRLCK, presenceOffset(entry->hash));
  if (!existed && !create) {
    velk_set_last_error(VELK_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  entry->handles = 1;
  MutexEntry* raw = entry.get();
  t.byKey.emplace(key, std::move(entry));
  if (create) velk_set_last_error(existed ? VELK_ERROR_ALREADY_EXISTS : 0);
  return reinterpret_cast<velk_mutex*>(raw);
}

MutexEntry* entryOf(velk_mutex* m) { return reinterpret_cast<MutexEntry*>(m); }

// Set once the thread's list below is gone; plain data, so it can still be
// read by code that runs after it (other libraries' exit handlers).
thread_local bool tOwnedListEnded = false;

// The mutexes a thread owns. A thread that ends owning one leaves it
// abandoned: still locked for the other processes, and the next thread of
// this process to wait for it gets it as WAIT_ABANDONED (its hint is still
// set).
struct ThreadOwned {
  std::vector<MutexEntry*> entries;
  ~ThreadOwned() {
    for (MutexEntry* e : entries) {
      std::lock_guard lk(e->lock);
      e->owner.reset();
      e->depth = 0;
      e->released.notify_one();
    }
    tOwnedListEnded = true;
  }
};

// The thread's list; null once it is gone (at the thread's or the process's
// end), when owning is no longer tracked.
std::vector<MutexEntry*>* threadOwned() {
  if (tOwnedListEnded) return nullptr;
  thread_local ThreadOwned owned;
  return &owned.entries;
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
  MutexEntry& e = *entryOf(m);
  std::optional<Clock::time_point> deadline;
  if (timeout_ms != VELK_INFINITE) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::thread::id self = std::this_thread::get_id();

  std::unique_lock lk(e.lock);
  ownEntryAfterFork(e);
  ++e.waiters;
  struct Leave {
    MutexEntry& e;
    ~Leave() { --e.waiters; }  // runs with e.lock held: every return below holds it
  } leave{e};
  if (!e.fd) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return VELK_WAIT_FAILED;
  }
  if (e.owner == self) {
    ++e.depth;
    return VELK_WAIT_OBJECT_0;
  }
  // Another thread of this process owns it: its release wakes us.
  while (e.owner) {
    if (!deadline) {
      e.released.wait(lk);
    } else if (e.released.wait_until(lk, *deadline) == std::cv_status::timeout && e.owner) {
      return VELK_WAIT_TIMEOUT;
    }
  }
  // Claimed for this thread while it waits for the other processes, so the
  // process's other threads queue behind it.
  e.owner = self;
  const int fd = e.fd.get();
  lk.unlock();
  const Taken taken = takeKernelLock(fd, lockOffset(e.hash), deadline);
  lk.lock();
  if (taken != Taken::Yes) {
    e.owner.reset();
    e.released.notify_one();
    if (taken == Taken::TimedOut) return VELK_WAIT_TIMEOUT;
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return VELK_WAIT_FAILED;
  }
  e.depth = 1;
  if (auto* owned = threadOwned()) owned->push_back(&e);
  const bool abandoned = readHint(fd, e.hash) == e.hash;
  writeHint(fd, e.hash, e.hash);
  return abandoned ? VELK_WAIT_ABANDONED : VELK_WAIT_OBJECT_0;
}

VELK_API int velk_mutex_release(velk_mutex* m) {
  if (m == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  MutexEntry& e = *entryOf(m);
  std::lock_guard lk(e.lock);
  ownEntryAfterFork(e);
  if (e.owner != std::this_thread::get_id() || e.depth == 0) {
    velk_set_last_error(VELK_ERROR_NOT_OWNER);
    return 0;
  }
  if (--e.depth > 0) return 1;
  // Cleared before the lock goes: from here on a death is no abandonment.
  if (readHint(e.fd.get(), e.hash) == e.hash) writeHint(e.fd.get(), e.hash, 0);
  setLock(e.fd.get(), F_UNLCK, lockOffset(e.hash), false);
  e.owner.reset();
  e.released.notify_one();
  if (auto* owned = threadOwned()) std::erase(*owned, &e);
  return 1;
}

VELK_API void velk_mutex_close(velk_mutex* m) {
  if (m == nullptr) return;
  MutexEntry* e = entryOf(m);
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  if (e->handles > 0) --e->handles;
  if (e->handles != 0 || e->pid != ::getpid()) return;
  {
    // Owned or waited for by a thread still: kept, for a later handle of
    // the name to find, rather than freed under that thread.
    std::lock_guard lk(e->lock);
    if (e->owner || e->waiters > 0) return;
  }
  // Closing the description drops its presence lock.
  if (auto it = t.byKey.find(e->key); it != t.byKey.end() && it->second.get() == e) t.byKey.erase(it);
}

}  // extern "C"
