// Login holds on a token, kept by the kernel. Each token has a range of
// kSlots bytes in the root's login file (see lock_files.h); a hold is a
// shared lock of an open file description on one byte of it, held for the
// login's life. The kernel drops it when the description's last descriptor
// closes, so a hold ends with its process however the process ends, and
// the count of holds is the kernel's answer about that range. The login
// file is root's (or the root owner's) and every account opens it read-only:
// another account can take shared locks too (which keeps the card's login
// for as long as it holds one), but can neither remove nor fake the end of
// anyone's hold.
//
// That a login was left by a holder that ended without ending it follows
// from two times: the hold stamp (the modification time of the root's
// "held" file, set to now before every hold) and the stamp recorded for
// the token when its card was last cleared (in the login file's data, which
// only root or the root's owner can write). A token with no hold left whose
// recorded stamp is not the hold stamp counts as abandoned. A clear is
// recorded only against a stamp old enough that every later hold gets
// another, whatever step of time the file system keeps (see racyStamp).
// Another account can only move the hold stamp to now, which costs one
// clear of a card that nobody holds; where no record can be written, the
// next open clears again.
// The login lock is a named mutex of the token.
#include "lock_files.h"
#include "system_root.h"

#include "velk/immortal.h"
#include "velk/platform.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct velk_login {
  velk::UniqueFd fd;  // its own open file description, which owns the lock
  std::string tokenKey;
  off_t slot = 0;
  pid_t pid = 0;
};

struct velk_login_guard {
  velk_mutex* mutex = nullptr;
};

namespace {

// Holds per token that get a byte of their own; more share bytes (and still
// count, though not one by one).
constexpr off_t kSlots = 4096;
constexpr std::size_t kMaxTokenIdLength = 100;
constexpr std::uint64_t kRecordSlots = 65536;

struct ClearRecord {
  std::uint64_t tokenHash;
  std::int64_t stampNs;
};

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

std::string tokenKey(std::string_view tokenId) {
  return velk::canonicalSystemRoot() + '\n' + std::string(tokenId);
}

// The token's slots are first(id) .. first(id) + kSlots - 1.
off_t firstSlot(std::string_view tokenId) {
  const std::uint64_t hash = velk::fnv1a64(tokenId);
  return (static_cast<off_t>(hash >> 16) << 13) + 1;
}

off_t recordOffset(std::uint64_t tokenHash) {
  return static_cast<off_t>((tokenHash % kRecordSlots) * sizeof(ClearRecord));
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

// Whether another open file description locks the byte.
bool lockedByOthers(int fd, off_t slot) {
  struct flock fl = byteLock(F_WRLCK, slot, 1);
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Appends the slots in [first, last] that another open file description
// locks. The kernel answers one conflicting lock of a range, not always the
// lowest, so each answer splits the range in two: 2n + 1 queries for n held
// slots.
bool lockedSlots(int fd, off_t first, off_t last, std::vector<off_t>& out) {
  std::vector<std::pair<off_t, off_t>> ranges{{first, last}};
  while (!ranges.empty()) {
    const auto [lo, hi] = ranges.back();
    ranges.pop_back();
    if (lo > hi) continue;
    struct flock fl = byteLock(F_WRLCK, lo, hi - lo + 1);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    if (fl.l_type == F_UNLCK) continue;
    // A lock reaching over the range's ends (another account may take any
    // range) counts once, for the range's first byte it covers.
    const off_t found = std::clamp(fl.l_start, lo, hi);
    out.push_back(found);
    const off_t end = fl.l_len == 0 ? hi : std::clamp(fl.l_start + fl.l_len - 1, lo, hi);
    ranges.emplace_back(lo, found - 1);
    ranges.emplace_back(end + 1, hi);
  }
  return true;
}

// The slots locked on the token, seen from a description of its own, or
// nullopt when they cannot be read; `error` is the errno of the open.
std::optional<std::vector<off_t>> heldSlots(std::string_view tokenId, int* error = nullptr) {
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Logins, O_RDONLY);
  if (error != nullptr) *error = file.error;
  if (!file.fd) return std::nullopt;
  std::vector<off_t> slots;
  const off_t first = firstSlot(tokenId);
  if (!lockedSlots(file.fd.get(), first, first + kSlots - 1, slots)) return std::nullopt;
  return slots;
}

int countHolds(const char* tokenId, bool othersOnly) {
  const auto id = validTokenId(tokenId);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto slots = heldSlots(*id);
  if (!slots) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return -1;
  }
  if (!othersOnly) return static_cast<int>(slots->size());
  const std::string key = tokenKey(*id);
  OwnHolds& own = ownHolds();
  std::lock_guard guard(own.lock);
  const pid_t self = ::getpid();
  // A slot of one of this process's holds is another's too when, seen from
  // that hold's own description, someone else locks it as well.
  return static_cast<int>(std::count_if(slots->begin(), slots->end(), [&](off_t slot) {
    const auto mine = std::find_if(own.holds.begin(), own.holds.end(), [&](const velk_login* h) {
      return h->pid == self && h->slot == slot && h->tokenKey == key;
    });
    return mine == own.holds.end() || lockedByOthers((*mine)->fd.get(), slot);
  }));
}

// The hold stamp in nanoseconds (0: no hold was ever taken), or nullopt
// when it cannot be read.
std::optional<std::int64_t> holdStamp() {
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Held, O_RDONLY);
  struct stat st {};
  if (!file.fd || ::fstat(file.fd.get(), &st) != 0) return std::nullopt;
  return velk::nanoseconds(st.st_mtim);
}

// Moves the hold stamp to now.
bool stampHold() {
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Held, O_WRONLY);
  return file.fd && ::futimens(file.fd.get(), nullptr) == 0;
}

std::optional<ClearRecord> readRecord(int fd, std::uint64_t tokenHash) {
  ClearRecord record{};
  if (::pread(fd, &record, sizeof record, recordOffset(tokenHash)) != sizeof record) return std::nullopt;
  if (record.tokenHash != tokenHash) return std::nullopt;
  return record;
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
  login->tokenKey = tokenKey(*id);
  login->fd = velk::openLockFile(velk::LockFile::Logins, O_RDONLY).fd;
  // Stamped before the hold exists: a holder that dies at any point after
  // this leaves the login known as abandoned.
  if (!login->fd || !stampHold()) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  OwnHolds& own = ownHolds();
  std::lock_guard guard(own.lock);
  const pid_t self = ::getpid();
  const auto ownSlot = [&](off_t slot) {
    return std::any_of(own.holds.begin(), own.holds.end(), [&](const velk_login* h) {
      return h->pid == self && h->slot == slot && h->tokenKey == login->tokenKey;
    });
  };
  // The first slot nobody locks; when another account has taken them all,
  // the first one that is not this process's (shared, it still counts).
  const off_t first = firstSlot(*id);
  off_t chosen = 0;
  off_t fallback = 0;
  for (off_t slot = first; slot < first + kSlots && chosen == 0; ++slot) {
    if (ownSlot(slot)) continue;
    if (fallback == 0) fallback = slot;
    if (!lockedByOthers(login->fd.get(), slot)) chosen = slot;
  }
  if (chosen == 0) chosen = fallback;
  struct flock fl = byteLock(F_RDLCK, chosen, 1);
  if (chosen == 0 || ::fcntl(login->fd.get(), F_OFD_SETLK, &fl) != 0) {
    velk_set_last_error(VELK_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  login->slot = chosen;
  login->pid = self;
  own.holds.push_back(login.get());
  return login.release();
}

VELK_API void velk_login_release(velk_login* login) {
  if (login == nullptr) return;
  {
    OwnHolds& own = ownHolds();
    std::lock_guard guard(own.lock);
    std::erase(own.holds, login);
  }
  // Closing the description drops its lock.
  const std::unique_ptr<velk_login> owned(login);
}

VELK_API int velk_login_count(const char* token_id) { return countHolds(token_id, false); }

VELK_API int velk_login_count_others(const char* token_id) { return countHolds(token_id, true); }

VELK_API int velk_login_abandoned(const char* token_id) {
  const auto id = validTokenId(token_id);
  if (!id) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return -1;
  }
  int openError = 0;
  const auto slots = heldSlots(*id, &openError);
  // No lock folder or file under the root: no hold was ever taken there.
  if (!slots && openError == ENOENT) return 0;
  const std::int64_t readAt = velk::realNanoseconds();
  const auto stamp = holdStamp();
  if (!slots || !stamp) {
    velk_set_last_error(VELK_ERROR_ACCESS_DENIED);
    return -1;
  }
  if (!slots->empty() || *stamp == 0) return 0;
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Logins, O_RDONLY);
  const auto record = file.fd ? readRecord(file.fd.get(), velk::fnv1a64(*id)) : std::nullopt;
  return !record || record->stampNs != *stamp || velk::racyStamp(*stamp, readAt) ? 1 : 0;
}

VELK_API void velk_login_cleared(const char* token_id) {
  const auto id = validTokenId(token_id);
  if (!id) return;
  // The stamp first, judged at the time before its read: unless it is too
  // recent then, a hold taken after the read moves it on, and its login is
  // not recorded as cleared.
  const std::int64_t readAt = velk::realNanoseconds();
  const auto stamp = holdStamp();
  const auto slots = heldSlots(*id);
  if (!stamp || !slots || !slots->empty() || velk::racyStamp(*stamp, readAt)) return;
  // Only root and the root's owner may record a clear; for everyone else
  // the next open clears once more.
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Logins, O_RDWR);
  if (!file.fd) return;
  const ClearRecord record{velk::fnv1a64(*id), *stamp};
  (void)!::pwrite(file.fd.get(), &record, sizeof record, recordOffset(record.tokenHash));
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
  return std::make_unique<velk_login_guard>(velk_login_guard{mutex}).release();
}

VELK_API void velk_login_unlock(velk_login_guard* guard) {
  if (guard == nullptr) return;
  velk_mutex_release(guard->mutex);
  velk_mutex_close(guard->mutex);
  std::unique_ptr<velk_login_guard> owned(guard);
}

}  // extern "C"
