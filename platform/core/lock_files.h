// The files through which every account's processes coordinate: the named
// mutexes, login holds and change stamps of one system root. They live in
// the root's folder "locks", made by root (velk-setup) or by the owner of
// the root; the folder and its files are accepted only when root or the
// root's owner made them, so no other account can remove, replace or
// pre-make them. Another account may open them as their modes allow (the
// mutex and stamp files 0666, the login file 0644), but only to take locks
// the kernel releases when the taker ends, or to move a stamp to "now":
// nothing anyone reads from them can do more than cost a refresh.
#ifndef VELK_PLATFORM_CORE_LOCK_FILES_H
#define VELK_PLATFORM_CORE_LOCK_FILES_H

#include "velk/unique_fd.h"

#include <fcntl.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

std::uint64_t fnv1a64(std::string_view text);

// The root without trailing slashes and with symbolic links resolved when it
// exists, so that two spellings of one folder name the same state.
std::string canonicalRoot(std::string_view root);

// The token identity in lower-case hex: a name part that keeps every
// identity apart, whatever bytes it holds.
std::string hexName(std::string_view identity);

// The name of the named mutex that is the token's login lock.
std::string loginLockName(std::string_view tokenId);

enum class LockFile {
  Mutexes,  // 0666: one byte-range lock per mutex name; data: abandoned hints
  Logins,   // 0644: shared locks, one per login hold; data: clear records
  Held,     // 0666: its modification time is the last time a hold was taken
  Changes,  // 0666: its change time is the shared change stamp
};

// "<root>/locks": the folder of the lock files.
std::string lockFolder(std::string_view canonicalRoot);

// The file's name inside the lock folder.
const char* lockFileName(LockFile which);

// Makes the lock folder and every lock file of the root that is missing;
// only root or the root's owner can. 0 or an errno.
int makeLockFiles(std::string_view canonicalRoot);

struct LockFileOpen {
  UniqueFd fd;
  int error = 0;  // errno when there is no descriptor
};

// Opens one lock file of the current system root with `access` (O_RDONLY,
// O_WRONLY or O_RDWR), making the folder and the files first when they are
// missing and this process may make them. Refuses (EPERM) a folder or file
// that neither root nor the root's owner made, a folder that others may
// write, and anything not a plain folder or file.
LockFileOpen openLockFile(LockFile which, int access);

// Nanoseconds since the epoch.
std::int64_t nanoseconds(const timespec& ts);

// The real-time clock in nanoseconds: taken before a stamp is read, it is
// the time the stamp is judged at.
std::int64_t realNanoseconds();

// Whether a file's stamp read at `readNs` lies too close to that time (or
// ahead of it) for every later change to get another stamp: a file time is
// cut to what its file system keeps (whole seconds on some), so a change in
// the same step gets the same time. Such a stamp counts as changed at every
// look until it is older.
bool racyStamp(std::int64_t stampNs, std::int64_t readNs);

}  // namespace velk

#endif
