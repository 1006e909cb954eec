// Finding and making the calling account's profile folder.
#include "user_profile.h"

#include "earlier_profile.h"
#include "path_map.h"
#include "user_folders.h"
#include "velk/platform.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk {
namespace {

constexpr char kUsersFolder[] = "/Users";
constexpr char kProfileFolder[] = "/profile";
// Beside the profile in the account's "velk" folder: the lock that one
// making of the profile holds, and the folder the profile is filled in
// before it is renamed into place.
constexpr char kProfileLock[] = "/.profile.lock";
constexpr char kProfileStaging[] = "/.profile-new";

enum class Folder { own, machines, refused };

// A folder below a system root of the account's own, made with `mode` when
// missing: the account's own (no link, writable by nobody else), the
// machine's (sticky: velk-setup makes "c/Users" so, and earlier versions
// made it open to all), or anything else.
Folder folderInOwnRoot(const std::string& path, mode_t mode, uid_t uid) {
  if (::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Folder::refused;
  if ((st.st_mode & S_ISVTX) != 0) return Folder::machines;
  return st.st_uid == uid && (st.st_mode & 022) == 0 ? Folder::own : Folder::refused;
}

bool isOwnRoot(uid_t uid) {
  struct stat st {};
  return ::stat(velk_root(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// "velk/profile" in the account's data folder; made (with the earlier
// profile in "<users>/<name>" moved in) when missing.
int dataProfile(uid_t uid, const std::string& users, const std::string& name, std::string& folder) {
  std::string velk;
  if (const int err = userVelkFolder(uid, true, velk); err != 0) return err;
  const std::string profile = velk + kProfileFolder;
  const auto ready = [&]() {
    const int err = makeFolder(profile, 0700, &uid, true, false);
    if (err == 0) folder = profile;
    return err;
  };
  if (const int err = ready(); err != ENOENT) return err;

  // The account's own lock: only its processes wait here, each for the one
  // making the profile.
  const UniqueFd lock(::open((velk + kProfileLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return errno;
  if (const int err = lockExclusive(lock.get()); err != 0) return err;
  if (const int err = ready(); err != ENOENT) return err;

  // Filled aside and renamed into place whole; a making cut short left it
  // there and carries on.
  const std::string staging = velk + kProfileStaging;
  if (const int err = makeFolder(staging, 0700, &uid, true, true); err != 0) return err;
  if (const int err = moveEarlierProfile(users, name, staging, uid); err != 0) return err;
  if (::rename(staging.c_str(), profile.c_str()) != 0) return errno;
  if (const UniqueFd dir(::open(velk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  folder = profile;
  return 0;
}

}  // namespace

int userProfileFolder(uid_t uid, std::string& folder) {
  const std::string name = accountName(uid);
  const std::string c = driveFolder('c');
  const std::string users = c + kUsersFolder;
  if (!isOwnRoot(uid)) return dataProfile(uid, users, name, folder);
  if (folderInOwnRoot(c, 0755, uid) != Folder::own) return EACCES;
  switch (folderInOwnRoot(users, 0755, uid)) {
    case Folder::own:
      break;
    case Folder::machines:
      return dataProfile(uid, users, name, folder);
    case Folder::refused:
      return EACCES;
  }
  const std::string profile = users + "/" + name;
  if (const int err = makeFolder(profile, 0700, &uid, false); err != 0) return err;
  folder = profile;
  return 0;
}

}  // namespace velk

extern "C" VELK_API size_t velk_user_name(char* out, size_t cap) {
  const std::string name = velk::accountName(geteuid());
  if (out == nullptr || name.size() >= cap) {
    velk_set_last_error(VELK_ERROR_INSUFFICIENT_BUFFER);
    return name.size();
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  return name.size();
}
