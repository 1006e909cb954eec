#include "lock_files.h"

#include "velk/platform.h"
#include "velk/shared_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velk {

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

struct LockFileSpec {
  const char* name;
  mode_t mode;
};

LockFileSpec spec(LockFile which) {
  switch (which) {
    case LockFile::Mutexes: return {"mutexes", 0666};
    case LockFile::Logins: return {"logins", 0644};
    case LockFile::Held: return {"held", 0666};
    case LockFile::Changes: return {"changes", 0666};
  }
  return {"", 0};
}

constexpr LockFile kAllFiles[] = {LockFile::Mutexes, LockFile::Logins, LockFile::Held, LockFile::Changes};

// File times follow the kernel's coarse clock, cut to the step the file
// system keeps: nanoseconds on most, whole seconds on ext3, on ext4 made
// with 128-byte inodes and on many network file systems, two seconds on
// FAT. A later change can get a stamp's time until a tick and a step have
// passed. The step shows in the stamp itself: coarse steps (whole seconds,
// two) only make times of whole tenths of a second, so any other time
// comes from a step that the short window covers with the tick; a time of
// whole tenths (one in 10^8 on a fine file system) is kept waiting for the
// coarsest step too. Asking the file system for its step instead would
// take setting a time of our choosing, which only the files' owner may.
constexpr std::int64_t kRacyNs = 100'000'000;
constexpr std::int64_t kCoarsestStepNs = 2'000'000'000;

// Who may make and own the lock folder and its files: root, and the owner
// of the system root (a developer's or a test's own root).
bool trustedOwner(uid_t owner, uid_t rootOwner) { return owner == 0 || owner == rootOwner; }

bool mayMake(uid_t rootOwner) {
  const uid_t self = ::geteuid();
  return trustedOwner(self, rootOwner);
}

int acceptFolder(int fd, uid_t rootOwner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid, rootOwner)) return EPERM;
  // Only its owner makes files in it: none can be made by another account
  // before first use, sticky or not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

int acceptFile(int fd, uid_t rootOwner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || !trustedOwner(st.st_uid, rootOwner)) return EPERM;
  return 0;
}

// The folder, made when missing by whoever may make it.
LockFileOpen openFolder(const std::string& root, uid_t rootOwner) {
  const std::string path = lockFolder(root);
  LockFileOpen out;
  for (int round = 0; round < 2; ++round) {
    out.fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.fd) break;
    out.error = errno;
    if (out.error != ENOENT || !mayMake(rootOwner)) return out;
    if (::mkdir(path.c_str(), 0755) == 0) {
      ::chmod(path.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
      out.error = errno;
      return out;
    }
  }
  if (!out.fd) return out;
  if (const int refused = acceptFolder(out.fd.get(), rootOwner); refused != 0) {
    out.fd.reset();
    out.error = refused;
    return out;
  }
  out.error = 0;
  return out;
}

LockFileOpen openInFolder(int folder, LockFile which, int access, uid_t rootOwner, bool create) {
  const LockFileSpec s = spec(which);
  SharedOpen opened = openShared(
      [&](int extra) {
        return ::openat(folder, s.name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, s.mode);
      },
      create);
  LockFileOpen out;
  if (!opened.fd) {
    out.error = opened.error;
    return out;
  }
  if (opened.created) {
    ::fchmod(opened.fd.get(), s.mode);  // whatever the umask: every account opens it
    // A hold stamp at the epoch: no hold was ever taken.
    if (which == LockFile::Held) {
      const timespec epoch[2] = {{0, 0}, {0, 0}};
      ::futimens(opened.fd.get(), epoch);
    }
  }
  if (const int refused = acceptFile(opened.fd.get(), rootOwner); refused != 0) {
    out.error = refused;
    return out;
  }
  out.fd = std::move(opened.fd);
  return out;
}

bool rootOwnerOf(const std::string& root, uid_t* owner) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *owner = st.st_uid;
  return true;
}

}  // namespace

std::string canonicalRoot(std::string_view root) {
  const std::string text(root);
  const std::unique_ptr<char, FreeDeleter> resolved(realpath(text.c_str(), nullptr));
  std::string out = resolved ? std::string(resolved.get()) : text;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string hexName(std::string_view identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(identity.size() * 2);
  for (unsigned char c : identity) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string loginLockName(std::string_view tokenId) { return "LOGIN-" + hexName(tokenId); }

std::string lockFolder(std::string_view canonicalRoot) {
  std::string out(canonicalRoot);
  if (out != "/") out += '/';
  out += "locks";
  return out;
}

const char* lockFileName(LockFile which) { return spec(which).name; }

int makeLockFiles(std::string_view canonicalRoot) {
  const std::string root(canonicalRoot);
  uid_t rootOwner = 0;
  if (!rootOwnerOf(root, &rootOwner)) return ENOENT;
  if (!mayMake(rootOwner)) return EPERM;
  LockFileOpen folder = openFolder(root, rootOwner);
  if (!folder.fd) return folder.error;
  for (const LockFile file : kAllFiles) {
    LockFileOpen opened = openInFolder(folder.fd.get(), file, O_RDONLY, rootOwner, true);
    if (!opened.fd) return opened.error;
  }
  return 0;
}

LockFileOpen openLockFile(LockFile which, int access) {
  const std::string root = canonicalRoot(velk_root());
  uid_t rootOwner = 0;
  LockFileOpen out;
  if (!rootOwnerOf(root, &rootOwner)) {
    out.error = ENOENT;
    return out;
  }
  LockFileOpen folder = openFolder(root, rootOwner);
  if (!folder.fd) return folder;
  out = openInFolder(folder.fd.get(), which, access, rootOwner, false);
  // Missing: the folder's maker makes every file at once, so that the
  // accounts that cannot make them find them all.
  if (!out.fd && out.error == ENOENT && mayMake(rootOwner) && makeLockFiles(root) == 0) {
    out = openInFolder(folder.fd.get(), which, access, rootOwner, false);
  }
  return out;
}

std::int64_t nanoseconds(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t realNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

bool racyStamp(std::int64_t stampNs, std::int64_t readNs) {
  const std::int64_t window = stampNs % kRacyNs == 0 ? kCoarsestStepNs + kRacyNs : kRacyNs;
  return readNs - stampNs < window;
}

}  // namespace velk

extern "C" VELK_API int velk_lock_files_make(void) {
  return velk::makeLockFiles(velk::canonicalRoot(velk_root()));
}
