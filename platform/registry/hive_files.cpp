#include "hive_files.h"

#include "user_folders.h"
#include "velk/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Makes a folder with exactly this mode (umask aside) when it is missing;
// with an owner, a folder of that owner that nobody else may write (closed:
// nor enter).
std::int32_t makeFolder(const std::string& path, mode_t mode, const uid_t* owner, bool closed) {
  const int err = velk::makeFolder(path, mode, owner, closed);
  return err == 0 ? VELK_ERROR_SUCCESS : fromErrno(err);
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
  if (velk::isOwnFolder(std::string(root), uid)) {
    if (const auto err = makeRegistryFolder(root, &uid); err != VELK_ERROR_SUCCESS) return err;
    const std::string users = registryFolder(root) + "/users";
    // Earlier systems left this folder open to every user: close it.
    struct stat st {};
    if (lstat(users.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      chmod(users.c_str(), 0755);
    }
    if (const auto err = makeFolder(users, 0755, &uid, false); err != VELK_ERROR_SUCCESS) return err;
    folder = users + "/" + std::to_string(uid);
    if (const auto err = makeFolder(folder, 0700, &uid, true); err != VELK_ERROR_SUCCESS) return err;
  } else if (const int err = velk::userDataFolder(uid, "registry", true, folder); err != 0) {
    return fromErrno(err);
  }
  path = folder + "/user.db";
  return makeFile(path, 0600, &uid);
}

}  // namespace velk::reg
