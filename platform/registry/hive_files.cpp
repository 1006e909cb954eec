#include "hive_files.h"

#include "velk/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
std::string usersFolder(std::string_view root) { return registryFolder(root) + "/users"; }

// Makes a folder with exactly this mode (umask aside) when it is missing.
// With privateTo set, an existing folder must be that user's and closed to
// others.
std::int32_t makeFolder(const std::string& path, mode_t mode, const uid_t* privateTo) {
  if (mkdir(path.c_str(), mode) == 0) {
    if (chmod(path.c_str(), mode) != 0) return fromErrno(errno);
  } else if (errno != EEXIST) {
    return fromErrno(errno);
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return VELK_ERROR_ACCESS_DENIED;
  if (privateTo != nullptr && (st.st_uid != *privateTo || (st.st_mode & 077) != 0)) {
    return VELK_ERROR_ACCESS_DENIED;
  }
  return VELK_ERROR_SUCCESS;
}

std::int32_t makeFile(const std::string& path, mode_t mode, const uid_t* privateTo) {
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
  if (privateTo != nullptr && (st.st_uid != *privateTo || (st.st_mode & 077) != 0)) {
    return VELK_ERROR_ACCESS_DENIED;
  }
  return VELK_ERROR_SUCCESS;
}

// The registry folder with the users' folder in it: whoever makes the
// registry (root, normally) makes room for every user's hive.
std::int32_t makeRegistryFolders(std::string_view root) {
  std::error_code ec;
  std::filesystem::create_directories(std::string(root), ec);
  if (ec) return fromErrno(ec.value());
  if (const auto err = makeFolder(registryFolder(root), 0755, nullptr); err != VELK_ERROR_SUCCESS) {
    return err;
  }
  return makeFolder(usersFolder(root), 01777, nullptr);
}

}  // namespace

std::string machineHivePath(std::string_view root) { return registryFolder(root) + "/machine.db"; }

std::string userHivePath(std::string_view root, uid_t uid) {
  return usersFolder(root) + "/" + std::to_string(uid) + "/user.db";
}

std::int32_t prepareMachineHive(std::string_view root) {
  if (const auto err = makeRegistryFolders(root); err != VELK_ERROR_SUCCESS) return err;
  return makeFile(machineHivePath(root), 0644, nullptr);
}

std::int32_t prepareUserHive(std::string_view root, uid_t uid) {
  if (const auto err = makeRegistryFolders(root); err != VELK_ERROR_SUCCESS) return err;
  const std::string own = usersFolder(root) + "/" + std::to_string(uid);
  if (const auto err = makeFolder(own, 0700, &uid); err != VELK_ERROR_SUCCESS) return err;
  return makeFile(userHivePath(root, uid), 0600, &uid);
}

}  // namespace velk::reg
