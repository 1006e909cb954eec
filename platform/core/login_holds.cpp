// Login holds on a token: one shared-memory object per root and token whose
// bytes 1..kSlots carry open-file-description write locks, one per hold. The
// kernel drops such a lock when its last descriptor closes, so a hold ends
// with its process however the process ends. The object's one byte of data
// is the mark that a hold was taken since the card was last cleared: it
// outlives the holders, so a login whose last holder died is still known.
// The login lock is a named mutex of the token.
#include "shm_name.h"
#include "system_root.h"

#include "velk/immortal.h"
#include "velk/platform.h"
#include "velk/shared_open.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct velk_login {
  velk::UniqueFd fd;  // its own open file description, which owns the lock
  std::string shmName;
  off_t slot = 0;
  pid_t pid = 0;
};

struct velk_login_guard {
  velk_mutex* mutex = nullptr;
};

namespace {

// Holds per token at once; a further hold fails.
constexpr off_t kSlots = 4096;
constexpr std::size_t kMaxTokenIdLength = 100;

// The holds this process took, so that the other processes' can be told
// apart. Never destroyed: holds may be released from exit code.
struct OwnHolds {
  std::mutex lock;
  std::vector<const velk_login*> holds;
};

OwnHolds& ownHolds() {
  static velk::Immortal<OwnHolds> instance;
  return instance.value;
}

std::optional<std::string_view> validTokenId(const char* tokenId) {
  if (tokenId == nullptr) return std::nullopt;
  const std::string_view id(tokenId);
  if (id.empty() || id.size() > kMaxTokenIdLength) return std::nullopt;
  return id;
}

// Where the mark lies in the object's data (no hold's lock covers data).
constexpr off_t kMarkOffset = 0;

bool writeMark(int fd, bool set) {
  const char value = set ? 1 : 0;
  return pwrite(fd, &value, 1, kMarkOffset) == 1;
}

// Whether the mark is set; nullopt when it cannot be read.
std::optional<bool> readMark(int fd) {
  char value = 0;
  const ssize_t n = pread(fd, &value, 1, kMarkOffset);
  if (n < 0) return std::nullopt;
  return n == 1 && value != 0;
}

struct flock byteLock(short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  return fl;
}

// Appends the slots in [first, last] that another open file description
// locks. The kernel answers one conflicting lock of a range, not always the
// lowest, so each answer splits the range in two: 2n + 1 queries for n holds.
bool lockedSlots(int fd, off_t first, off_t last, std::vector<off_t>& out) {
  std::vector<std::pair<off_t, off_t>> ranges{{first, last}};
  while (!ranges.empty()) {
    const auto [lo, hi] = ranges.back();
    ranges.pop_back();
    if (lo > hi) continue;
    struct flock fl = byteLock(F_WRLCK, lo, hi - lo + 1);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    if (fl.l_type == F_UNLCK) continue;
    const off_t found = std::clamp(fl.l_start, lo, hi);
    out.push_back(found);
    ranges.emplace_back(lo, found - 1);
    ranges.emplace_back(found + 1, hi);
  }
  return true;
}

// A new open file description of the token's object, created when missing
// unless `create` is false, and writable by every user (system-wide like
// the named mutexes).
struct TokenHolds {
  std::string shmName;
  velk::UniqueFd fd;
  int error = 0;  // errno when there is no descriptor (ENOENT: no hold was ever taken)
};

TokenHolds openTokenHolds(std::string_view tokenId, bool create = true) {
  TokenHolds holds;
  holds.shmName = velk::loginShmName(velk::canonicalSystemRoot(), tokenId);
  velk::SharedOpen opened = velk::openShared(
      [&](int extra) { return shm_open(holds.shmName.c_str(), O_RDWR | O_CLOEXEC | extra, 0666); },
      create);
  if (opened.created) fchmod(opened.fd.get(), 0666);
  holds.fd = std::move(opened.fd);
  holds.error = opened.error;
  return holds;
}

// The slots locked on the token, or nullopt when they cannot be read.
std::optional<std::vector<off_t>> heldSlots(const TokenHolds& holds) {
  std::vector<off_t> slots;
  if (!holds.fd || !lockedSlots(holds.fd.get(), 1, kSlots, slots)) return std::nullopt;
  return slots;
}

int countHolds(const char* tokenId, bool othersOnly) {
  const auto id = validTokenId(tokenId);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return -1;
  }
  const TokenHolds holds = openTokenHolds(*id);
  const auto slots = heldSlots(holds);
  if (!slots) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return -1;
  }
  if (!othersOnly) return static_cast<int>(slots->size());
  OwnHolds& own = ownHolds();
  std::lock_guard guard(own.lock);
  const pid_t self = getpid();
  return static_cast<int>(std::count_if(slots->begin(), slots->end(), [&](off_t slot) {
    return std::none_of(own.holds.begin(), own.holds.end(), [&](const velk_login* h) {
      return h->pid == self && h->slot == slot && h->shmName == holds.shmName;
    });
  }));
}

}  // namespace

extern "C" {

VELK_API velk_login* velk_login_hold(const char* token_id) {
  const auto id = validTokenId(token_id);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto login = std::make_unique<velk_login>();
  TokenHolds holds = openTokenHolds(*id);
  login->shmName = std::move(holds.shmName);
  login->fd = std::move(holds.fd);
  if (!login->fd) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Marked before the hold exists: a holder that dies at any point after
  // this leaves the mark behind it.
  writeMark(login->fd.get(), true);
  // The first free slot; a slot another hold takes between the tries is
  // simply passed over.
  for (off_t slot = 1; slot <= kSlots; ++slot) {
    struct flock fl = byteLock(F_WRLCK, slot, 1);
    if (fcntl(login->fd.get(), F_OFD_SETLK, &fl) == 0) {
      login->slot = slot;
      login->pid = getpid();
      OwnHolds& own = ownHolds();
      std::lock_guard guard(own.lock);
      own.holds.push_back(login.get());
      return login.release();
    }
    if (errno != EAGAIN && errno != EACCES) break;
  }
  velk_set_last_error(VELK_ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

VELK_API void velk_login_release(velk_login* login) {
  if (login == nullptr) return;
  {
    OwnHolds& own = ownHolds();
    std::lock_guard guard(own.lock);
    std::erase(own.holds, login);
  }
  // Closing the description drops its lock.
  delete login;
}

VELK_API int velk_login_count(const char* token_id) { return countHolds(token_id, false); }

VELK_API int velk_login_count_others(const char* token_id) { return countHolds(token_id, true); }

VELK_API int velk_login_abandoned(const char* token_id) {
  const auto id = validTokenId(token_id);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return -1;
  }
  const TokenHolds holds = openTokenHolds(*id, false);
  if (holds.error == ENOENT) return 0;
  const auto slots = heldSlots(holds);
  const auto marked = holds.fd ? readMark(holds.fd.get()) : std::nullopt;
  if (!slots || !marked) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return -1;
  }
  return *marked && slots->empty() ? 1 : 0;
}

VELK_API void velk_login_cleared(const char* token_id) {
  const auto id = validTokenId(token_id);
  if (!id) return;
  const TokenHolds holds = openTokenHolds(*id, false);
  const auto slots = heldSlots(holds);
  // A hold taken meanwhile keeps its mark.
  if (slots && slots->empty()) writeMark(holds.fd.get(), false);
}

VELK_API velk_login_guard* velk_login_lock(const char* token_id, uint32_t timeout_ms) {
  const auto id = validTokenId(token_id);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  velk_mutex* mutex = velk_mutex_create(velk::loginLockName(*id).c_str());
  if (mutex == nullptr) return nullptr;
  const uint32_t waited = velk_mutex_wait(mutex, timeout_ms);
  if (waited != VELK_WAIT_OBJECT_0 && waited != VELK_WAIT_ABANDONED) {
    velk_mutex_close(mutex);
    velk_set_last_error(waited == VELK_WAIT_TIMEOUT ? static_cast<uint32_t>(VELK_WAIT_TIMEOUT)
                                                    : static_cast<uint32_t>(VELK_ERROR_ACCESS_DENIED));
    return nullptr;
  }
  return new velk_login_guard{mutex};
}

VELK_API void velk_login_unlock(velk_login_guard* guard) {
  if (guard == nullptr) return;
  velk_mutex_release(guard->mutex);
  velk_mutex_close(guard->mutex);
  delete guard;
}

}  // extern "C"
