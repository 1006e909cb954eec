// Moving an earlier profile out of the machine's "c/Users".
#include "earlier_profile.h"

#include "velk/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velk {
namespace {

// Deeper folders stay: no profile of ours nests more than a few levels.
constexpr int kMaxDepth = 32;
// The name a copied file has until it is whole (one copy at a time per
// folder, so a fixed name; a copy cut short is overwritten by the next).
constexpr char kCopyName[] = ".profile-moving";

bool isAccounts(const struct stat& st, uid_t uid) {
  if (st.st_uid != uid || (st.st_mode & 022) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry opened without following a link, when it is still the one
// that was checked.
UniqueFd openChecked(int dir, const char* name, int flags, const struct stat& checked) {
  UniqueFd fd(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !sameEntry(st, checked))) fd.reset();
  return fd;
}

std::vector<std::string> entryNames(int dir) {
  std::vector<std::string> names;
  const int own = ::dup(dir);
  if (own < 0) return names;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  return names;
}

int copyBytes(int from, int to) {
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(from, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// A file to another file system: copied whole under a passing name, synced,
// then renamed into place; the original stays for the caller to remove once
// the folder is synced too. `copied` tells whether it was; one that cannot
// be opened as the file checked is not.
int copyFile(int fromDir, const char* name, int toDir, const struct stat& st, bool* copied) {
  *copied = false;
  const UniqueFd from = openChecked(fromDir, name, O_RDONLY | O_NONBLOCK, st);
  if (!from) return 0;
  UniqueFd to(::openat(toDir, kCopyName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return errno;
  int err = copyBytes(from.get(), to.get());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0 && (::fchmod(to.get(), st.st_mode & 0755) != 0 || ::futimens(to.get(), times) != 0 ||
                   ::fsync(to.get()) != 0)) {
    err = errno;
  }
  if (err == 0 && ::renameat(toDir, kCopyName, toDir, name) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(toDir, kCopyName, 0);
    return err;
  }
  *copied = true;
  return 0;
}

int syncFolder(int dir) { return ::fsync(dir) == 0 ? 0 : errno; }

// Moves the folder's entries into `toDir`, whose own name the caller has
// synced. A folder made in it is synced there before anything moves into
// it, and the original of a file copied goes only once the copy's name is
// synced too: a power cut at any step leaves every file in one place at
// least.
int moveFolder(int fromDir, int toDir, uid_t uid, int depth) {
  std::vector<std::string> copied;
  for (const std::string& name : entryNames(fromDir)) {
    struct stat st {};
    if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isAccounts(st, uid)) {
      continue;  // not the account's: stays, unread
    }
    if (S_ISREG(st.st_mode)) {
      if (::renameat(fromDir, name.c_str(), toDir, name.c_str()) == 0) continue;
      if (errno != EXDEV) return errno;
      bool done = false;
      if (const int err = copyFile(fromDir, name.c_str(), toDir, st, &done); err != 0) return err;
      if (done) copied.push_back(name);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    const UniqueFd from = openChecked(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY, st);
    if (!from) continue;
    if (::mkdirat(toDir, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // Synced whether made now or by a move cut short, before anything is
    // moved into it.
    if (const int err = syncFolder(toDir); err != 0) return err;
    const UniqueFd to(::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return errno;
    if (const int err = moveFolder(from.get(), to.get(), uid, depth + 1); err != 0) return err;
    ::fchmod(to.get(), st.st_mode & 0755);
    ::unlinkat(fromDir, name.c_str(), AT_REMOVEDIR);  // stays when something in it stayed
  }
  if (const int err = syncFolder(toDir); err != 0) return err;
  for (const std::string& name : copied) ::unlinkat(fromDir, name.c_str(), 0);
  return 0;
}

}  // namespace

int moveEarlierProfile(const std::string& users, const std::string& name, const std::string& into,
                       uid_t uid) {
  const UniqueFd usersFd(::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!usersFd) return 0;
  struct stat st {};
  if (::fstatat(usersFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      !isAccounts(st, uid)) {
    return 0;
  }
  const UniqueFd from = openChecked(usersFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY, st);
  if (!from) return 0;
  const UniqueFd to(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return errno;
  // The folder moved into is kept in its own folder before anything moves.
  const UniqueFd holder(::openat(to.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!holder) return errno;
  if (const int err = syncFolder(holder.get()); err != 0) return err;
  if (const int err = moveFolder(from.get(), to.get(), uid, 0); err != 0) return err;
  ::unlinkat(usersFd.get(), name.c_str(), AT_REMOVEDIR);
  return 0;
}

}  // namespace velk
