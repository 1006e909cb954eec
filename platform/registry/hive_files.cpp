#include "hive_files.h"

#include "velk/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace velk::reg {

namespace {

std::int32_t fromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return VELK_ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return VELK_ERROR_PATH_NOT_FOUND;
    default:
      return VELK_ERROR_REGISTRY_IO_FAILED;
  }
}

std::string registryFolder(std::string_view root) { return std::string(root) + "/registry"; }

// Makes a folder with exactly this mode (umask aside) when it is missing.
// With an owner, the folder (new or old) must be a real folder of that
// owner that nobody else may write; with closed, nobody else may even enter
// it.
std::int32_t makeFolder(const std::string& path, mode_t mode, const uid_t* owner, bool closed) {
  if (mkdir(path.c_str(), mode) == 0) {
    if (chmod(path.c_str(), mode) != 0) return fromErrno(errno);
  } else if (errno != EEXIST) {
    return fromErrno(errno);
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return VELK_ERROR_ACCESS_DENIED;
  if (owner != nullptr &&
      (st.st_uid != *owner || (st.st_mode & (closed ? mode_t{077} : mode_t{022})) != 0)) {
    return VELK_ERROR_ACCESS_DENIED;
  }
  return VELK_ERROR_SUCCESS;
}

std::int32_t makeFile(const std::string& path, mode_t mode, const uid_t* owner) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    const bool ok = fchmod(fd, mode) == 0;
    const int err = errno;
    close(fd);
    return ok ? VELK_ERROR_SUCCESS : fromErrno(err);
  }
  if (errno != EEXIST) return fromErrno(errno);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fromErrno(errno);
  if (!S_ISREG(st.st_mode)) return VELK_ERROR_ACCESS_DENIED;
  if (owner != nullptr && (st.st_uid != *owner || (st.st_mode & 077) != 0)) {
    return VELK_ERROR_ACCESS_DENIED;
  }
  return VELK_ERROR_SUCCESS;
}

std::int32_t makeRegistryFolder(std::string_view root, const uid_t* owner) {
  std::error_code ec;
  std::filesystem::create_directories(std::string(root), ec);
  if (ec) return fromErrno(ec.value());
  return makeFolder(registryFolder(root), 0755, owner, false);
}

// A folder that belongs to uid and that nobody else may write.
bool isOwnFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

std::string accountHome(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share, each
// taken only when it names one of the user's own folders (an inherited one of
// another user, or one others may write, is not taken); the account's home
// from the user database only when HOME is unset (a uid without an account
// entry, as containers often run, has none). Empty when there is none.
std::string userDataFolder(uid_t uid) {
  const auto ownAbsolute = [uid](const char* path) {
    return path != nullptr && path[0] == '/' && isOwnFolder(path, uid);
  };
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (ownAbsolute(xdg)) return xdg;
  const char* homeVariable = std::getenv("HOME");
  std::string home;
  if (homeVariable != nullptr) {
    if (ownAbsolute(homeVariable)) home = homeVariable;
  } else {
    home = accountHome(uid);
  }
  return home.empty() ? std::string() : home + "/.local/share";
}

// Makes the missing folders of path, each 0700 (the user's data folders).
std::int32_t makeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno);
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno);
  return VELK_ERROR_SUCCESS;
}

}  // namespace

std::string machineHivePath(std::string_view root) { return registryFolder(root) + "/machine.db"; }

std::int32_t prepareMachineHive(std::string_view root) {
  if (const auto err = makeRegistryFolder(root, nullptr); err != VELK_ERROR_SUCCESS) return err;
  return makeFile(machineHivePath(root), 0644, nullptr);
}

std::int32_t prepareUserHive(std::string_view root, uid_t uid, std::string& path) {
  std::string folder;
  // A system root that does not exist yet belongs to whoever can make it
  // (root, for the system's own), as it does for the machine hive.
  std::error_code ec;
  std::filesystem::create_directories(std::string(root), ec);
  if (isOwnFolder(std::string(root), uid)) {
    if (const auto err = makeRegistryFolder(root, &uid); err != VELK_ERROR_SUCCESS) return err;
    const std::string users = registryFolder(root) + "/users";
    // Earlier systems left this folder open to every user: close it.
    struct stat st {};
    if (lstat(users.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      chmod(users.c_str(), 0755);
    }
    if (const auto err = makeFolder(users, 0755, &uid, false); err != VELK_ERROR_SUCCESS) return err;
    folder = users + "/" + std::to_string(uid);
  } else {
    const std::string data = userDataFolder(uid);
    if (data.empty()) return VELK_ERROR_PATH_NOT_FOUND;
    if (const auto err = makeParents(data); err != VELK_ERROR_SUCCESS) return err;
    if (const auto err = makeFolder(data + "/velk", 0700, &uid, false); err != VELK_ERROR_SUCCESS) {
      return err;
    }
    folder = data + "/velk/registry";
  }
  if (const auto err = makeFolder(folder, 0700, &uid, true); err != VELK_ERROR_SUCCESS) return err;
  path = folder + "/user.db";
  return makeFile(path, 0600, &uid);
}

}  // namespace velk::reg
