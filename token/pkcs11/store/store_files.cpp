// The software token's store file and the store locks.
#include "store_files.h"

#include "halvex_log.h"
#include "velk/platform.h"
#include "velk/shared_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace halvex {
namespace {

constexpr char kLogFile[] = "object";

constexpr char kSoftFolder[] = "c:\\halvex";
constexpr char kLockFolder[] = "c:\\halvex\\lock";
constexpr char kSoftFile[] = "tokenobj.db";
constexpr char kSoftLockFile[] = "tokenobj.db.lock";
// How long one USB store lock waits for the writers before it: a write takes
// well under a second, so only a stuck or hostile holder (any account may
// lock the files of the lock folder) keeps it longer, and then the write
// fails rather than stall every program writing to the token.
constexpr std::chrono::seconds kUsbLockWait{4};
constexpr std::chrono::milliseconds kUsbLockPoll{10};

// A Windows path under the system root; empty when it cannot be mapped.
std::string mappedPath(const char* windowsPath) {
  const size_t need = velk_map_path(windowsPath, nullptr, 0);
  if (need == 0) return {};
  std::string out(need + 1, '\0');
  const size_t length = velk_map_path(windowsPath, out.data(), out.size());
  out.resize(length < out.size() ? length : 0);
  return out;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The system root's folder; false when it is not there.
bool systemRoot(struct stat* st) { return ::stat(velk_root(), st) == 0 && S_ISDIR(st->st_mode); }

bool isSharedFolder(const struct stat& st) {
  return (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

enum class Folder { own, shared, missing, refused };

// A folder below a system root of the user's own, made with `mode` when
// missing and `create` is set: the user's own (no link, writable by nobody
// else), the machine's shared one (sticky and open to all), missing (a file
// that is no folder holds no store either), or anything else.
Folder folderInOwnRoot(const std::string& path, mode_t mode, bool create) {
  if (create && ::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Folder::missing : Folder::refused;
  }
  if (S_ISLNK(st.st_mode)) return Folder::refused;
  if (!S_ISDIR(st.st_mode)) return Folder::missing;
  if (isSharedFolder(st)) return Folder::shared;
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 ? Folder::own : Folder::refused;
}

struct SoftFolder {
  std::string path;  // empty: no store there (yet)
  bool refused = false;
  // A store left in the machine's shared folder by earlier versions, which
  // kept every user's store there: read while the user's own is missing.
  std::string earlier;

  static SoftFolder at(std::string path) { return {std::move(path), false, {}}; }
  static SoftFolder refusal() { return {{}, true, {}}; }
};

bool isSharedFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && isSharedFolder(st);
}

// The folder of the user's software token store (see the header).
SoftFolder softStoreFolder(bool create) {
  const std::string halvex = mappedPath(kSoftFolder);
  struct stat root {};
  if (!halvex.empty() && systemRoot(&root) && root.st_uid == ::geteuid() &&
      (root.st_mode & 022) == 0) {
    switch (folderInOwnRoot(parentOf(halvex), 0755, create)) {
      case Folder::own:
        break;
      case Folder::missing:
        return {};
      case Folder::shared:
      case Folder::refused:
        return SoftFolder::refusal();
    }
    switch (folderInOwnRoot(halvex, 0700, create)) {
      case Folder::own:
        return SoftFolder::at(halvex);
      case Folder::missing:
        return {};
      case Folder::shared:
        break;  // the machine's: every user's store is in their own data folder
      case Folder::refused:
        return SoftFolder::refusal();
    }
  }
  SoftFolder own;
  if (!halvex.empty() && isSharedFolder(halvex)) own.earlier = halvex + "/" + kSoftFile;
  char folder[4096];
  const size_t length = velk_user_data_folder("halvex", create ? 1 : 0, folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) {
    own.refused = length != 0 || velk_get_last_error() != VELK_ERROR_PATH_NOT_FOUND;
  } else {
    own.path.assign(folder, length);
  }
  return own;
}

// The store file at path when it is a regular file of the user's (nothing
// followed); an invalid descriptor with errno ENOENT when there is none,
// with errno EPERM when something else is there.
velk::UniqueFd openOwnStore(const std::string& path) {
  velk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) errno = EPERM;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return {};
  }
  // It holds private keys: the user's alone, whatever made it.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  return fd;
}

// A store of the user's left in the shared folder; another account's
// there is none of the user's.
velk::UniqueFd openEarlierStore(const std::string& path) {
  if (path.empty()) return {};
  velk::UniqueFd fd = openOwnStore(path);
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink != 1) fd.reset();
  }
  return fd;
}

// A regular file of the user's.
bool isOwnFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool lockFd(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Takes the lock unless another holds it past `deadline`; `timedOut` tells
// which of the two a failure was.
bool lockFdBefore(int fd, int operation, std::chrono::steady_clock::time_point deadline,
                  bool* timedOut) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      *timedOut = true;
      return false;
    }
    std::this_thread::sleep_for(kUsbLockPoll);
  }
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string softStoreFile(bool create) {
  const SoftFolder folder = softStoreFolder(create);
  return folder.path.empty() ? std::string() : folder.path + "/" + kSoftFile;
}

CK_RV readSoftStore(std::vector<uint8_t>* store) {
  store->clear();
  const SoftFolder folder = softStoreFolder(false);
  if (folder.refused) {
    HLOG_ERROR("--------->tokenobj.db folder is not the user's own", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  velk::UniqueFd fd;
  if (folder.path.empty()) {
    errno = ENOENT;
  } else {
    fd = openOwnStore(folder.path + "/" + kSoftFile);
  }
  if (!fd && errno == ENOENT) {
    fd = openEarlierStore(folder.earlier);
    if (!fd) return CKR_OK;
  }
  if (!fd) {
    HLOG_ERROR("--------->tokenobj.db is not the user's own file", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return CKR_DEVICE_ERROR;
  store->reserve(static_cast<size_t>(st.st_size));
  uint8_t block[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CKR_DEVICE_ERROR;
    if (n == 0) return CKR_OK;
    store->insert(store->end(), block, block + n);
  }
}

bool replaceSoftStore(std::span<const uint8_t> bytes) {
  const SoftFolder folder = softStoreFolder(true);
  if (folder.path.empty()) return false;
  std::string temp = folder.path + "/" + kSoftFile + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  const std::string path = folder.path + "/" + kSoftFile;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is kept too.
  if (velk::UniqueFd dir(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  // What was read from a store left in the shared folder now lives in the
  // user's own: the old file goes.
  if (openEarlierStore(folder.earlier)) ::unlink(folder.earlier.c_str());
  return true;
}

std::string usbLockName(const TOKEN_STRUCT& token) {
  // The serial number names the token whatever reader it is in; a token
  // without one is known by its reader.
  const auto* serial = reinterpret_cast<const char*>(token.tokenInfo.serialNumber);
  std::string id(serial, strnlen(serial, sizeof token.tokenInfo.serialNumber));
  if (id.empty()) id = token.deviceName;
  std::string name = "tokendb-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char c : id) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

StoreLock::StoreLock(const TOKEN_STRUCT& token) {
  if (isUsbToken(token)) {
    lockUsbStore(token);
  } else {
    lockSoftStore();
  }
}

void StoreLock::lockSoftStore() {
  const SoftFolder folder = softStoreFolder(true);
  if (folder.path.empty()) return;
  const std::string path = folder.path + "/" + kSoftLockFile;
  file_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file_ || !isOwnFile(file_.get())) return;
  held_ = lockFd(file_.get(), LOCK_EX);
}

void StoreLock::lockUsbStore(const TOKEN_STRUCT& token) {
  const auto deadline = std::chrono::steady_clock::now() + kUsbLockWait;
  const uid_t uid = ::geteuid();
  const std::string path = mappedPath(kLockFolder);
  struct stat root {};
  if (path.empty() || !systemRoot(&root)) return;
  const uid_t rootOwner = root.st_uid;
  // Where velk-setup has not made the machine's lock folder, the owner of
  // the system root does, as velk-setup would.
  if (rootOwner == uid) {
    const std::string halvex = parentOf(path);
    if (::mkdir(parentOf(halvex).c_str(), 0755) == 0) ::chmod(parentOf(halvex).c_str(), 0755);
    if (::mkdir(halvex.c_str(), 0700) == 0) ::chmod(halvex.c_str(), 0700);
    if (::mkdir(path.c_str(), 01777) == 0) ::chmod(path.c_str(), 01777);
  }
  // Only a folder of root's or of the system root's owner, in which nobody
  // removes another's files, keeps the locks in it.
  folder_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder_ || ::fstat(folder_.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != rootOwner) ||
      ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)) {
    HLOG_ERROR("--------->store lock folder", CKR_GENERAL_ERROR);
    return;
  }
  const std::string name = usbLockName(token);
  velk::SharedOpen file = velk::openShared([&](int extra) {
    return ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra,
                    0644);
  });
  if (file.created) ::fchmod(file.fd.get(), 0644);  // whatever the umask: every account opens it
  struct stat fileSt {};
  const bool usable = file.fd && ::fstat(file.fd.get(), &fileSt) == 0 && S_ISREG(fileSt.st_mode);
  if (usable) {
    held_ = lockFdBefore(folder_.get(), LOCK_SH, deadline, &timedOut_) &&
            lockFdBefore(file.fd.get(), LOCK_EX, deadline, &timedOut_);
    file_ = std::move(file.fd);
  } else {
    HLOG_WARN("--------->store lock file unusable: the lock folder is taken", 0);
    held_ = lockFdBefore(folder_.get(), LOCK_EX, deadline, &timedOut_);
  }
  if (timedOut_) HLOG_ERROR("--------->store lock held by another process too long", CKR_FUNCTION_FAILED);
}

}  // namespace halvex
