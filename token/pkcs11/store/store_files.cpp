// The software token's store file and the store locks.
#include "store_files.h"

#include "account_folder.h"
#include "halvex_log.h"
#include "soft_records.h"
#include "velk/platform.h"
#include "velk/shared_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace halvex {
namespace {

constexpr char kLogFile[] = "object";

constexpr char kLockFolder[] = "c:\\halvex\\lock";
constexpr char kSoftLockFile[] = "tokenobj.db.lock";
// How long one USB store lock waits for the writers before it: a write takes
// well under a second, so only a stuck or hostile holder (any account may
// lock the files of the lock folder) keeps it longer, and then the write
// fails rather than stall every program writing to the token.
constexpr std::chrono::milliseconds kUsbLockPoll{10};

// The folder of the user's software token (account_folder.h), and the store
// that earlier versions may have left in the machine's shared folder.
struct SoftFolder {
  std::string path;  // empty: no store there (yet)
  bool refused = false;
  std::string earlier;
};

SoftFolder softStoreFolder(bool create) {
  AccountFolder folder = accountFolder(create ? FolderMaking::all : FolderMaking::none);
  SoftFolder soft{std::move(folder.path), folder.refused, {}};
  if (!folder.shared.empty()) soft.earlier = folder.shared + "/" + kSoftStoreFile;
  return soft;
}

// The file at path when it is a regular file of the user's (nothing
// followed); an invalid descriptor with errno ENOENT when there is none,
// with errno EPERM when something else is there.
velk::UniqueFd openOwnFile(const std::string& path) {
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
  // It holds private keys or PIN hashes: the user's alone, whatever made it.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  return fd;
}

// A store of the user's left in the shared folder; another account's
// there is none of the user's.
velk::UniqueFd openEarlierStore(const std::string& path) {
  if (path.empty()) return {};
  velk::UniqueFd fd = openOwnFile(path);
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink != 1) fd.reset();
  }
  return fd;
}

CK_RV readAll(int fd, std::vector<uint8_t>* bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CKR_DEVICE_ERROR;
  bytes->reserve(static_cast<size_t>(st.st_size));
  uint8_t block[16384];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CKR_DEVICE_ERROR;
    if (n == 0) return CKR_OK;
    bytes->insert(bytes->end(), block, block + n);
  }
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
  return folder.path.empty() ? std::string() : folder.path + "/" + kSoftStoreFile;
}

bool softFileUnchanged(const HeldSoftFile& held) {
  if (held.path.empty()) return false;
  struct stat now {};
  if (::lstat(held.path.c_str(), &now) != 0) return !held.fd && errno == ENOENT;
  struct stat read {};
  return held.fd && ::fstat(held.fd.get(), &read) == 0 && read.st_dev == now.st_dev &&
         read.st_ino == now.st_ino;
}

CK_RV readSoftFile(std::string_view name, std::vector<uint8_t>* bytes, bool* found,
                   HeldSoftFile* held) {
  bytes->clear();
  *found = false;
  if (held != nullptr) *held = HeldSoftFile{};
  const SoftFolder folder = softStoreFolder(false);
  if (folder.refused) {
    HLOG_ERROR("--------->software token folder is not the user's own", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  if (folder.path.empty()) return CKR_OK;
  const std::string path = folder.path + "/" + std::string(name);
  velk::UniqueFd fd = openOwnFile(path);
  if (!fd && errno == ENOENT) {
    if (held != nullptr) held->path = path;
    return CKR_OK;
  }
  if (!fd) {
    HLOG_ERROR("--------->software token file is not the user's own file", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  *found = true;
  const CK_RV rv = readAll(fd.get(), bytes);
  if (rv == CKR_OK && held != nullptr) *held = HeldSoftFile{path, std::move(fd)};
  return rv;
}

CK_RV readSoftStore(std::vector<uint8_t>* store) {
  bool found = false;
  if (const CK_RV rv = readSoftFile(kSoftStoreFile, store, &found); rv != CKR_OK || found) {
    return rv;
  }
  const velk::UniqueFd earlier = openEarlierStore(softStoreFolder(false).earlier);
  return earlier ? readAll(earlier.get(), store) : CKR_OK;
}

namespace {

// The temporary files of a replacement carry a name no other program or
// person gives a file by chance: the file's name, this marker, and the six
// characters mkostemp puts in place of its XXXXXX. Only such names are
// taken for what a writer that ended mid-write left in the folder; names
// that merely look like an earlier version's temporaries (the file's name
// and six letters or digits, "tokenobj.db.backup") are the user's own.
constexpr std::string_view kTempMarker = ".halvex-temp-";
constexpr size_t kTempRandom = 6;

std::string tempPattern(const std::string& path) {
  return path + std::string(kTempMarker) + std::string(kTempRandom, 'X');
}

bool isLeftover(std::string_view name) {
  for (const std::string_view file :
       {std::string_view(kSoftStoreFile), std::string_view(kSoftRecordsFile)}) {
    if (!name.starts_with(file)) continue;
    std::string_view rest = name.substr(file.size());
    if (!rest.starts_with(kTempMarker)) continue;
    rest.remove_prefix(kTempMarker.size());
    return rest.size() == kTempRandom && std::all_of(rest.begin(), rest.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
  }
  return false;
}

// Removes what ended writers left in the folder: only a holder of the
// store lock calls it, and while it holds the lock no writer of the folder
// is at work.
void removeLeftovers(const std::string& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (isLeftover(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  for (const std::string& name : leftovers) {
    if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0) {
      HLOG_WARN("--------->removed a file an ended writer left", 0);
    }
  }
}

}  // namespace

bool replaceSoftFile(const StoreLock& lock, std::string_view name, std::span<const uint8_t> bytes) {
  if (!lock.held()) return false;
  const SoftFolder folder = softStoreFolder(true);
  if (folder.path.empty()) return false;
  removeLeftovers(folder.path);
  const std::string path = folder.path + "/" + std::string(name);
  std::string temp = tempPattern(path);
  velk::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    HLOG_ERROR("--------->software token file not written", errno);
    return false;
  }
  const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  // The one step that changes the file: before it the old one is whole,
  // after it the new one.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    HLOG_ERROR("--------->software token file not replaced", errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is kept too.
  if (velk::UniqueFd dir(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  // What was read from a store left in the shared folder now lives in the
  // user's own: the old file goes.
  if (name == kSoftStoreFile && openEarlierStore(folder.earlier)) ::unlink(folder.earlier.c_str());
  return true;
}

std::string usbLockName(const TOKEN_STRUCT& token) {
  // The serial number names the token whatever reader it is in; its field
  // in the token information (16 characters, blank-padded) as ever, so that
  // programs of earlier versions take the same lock. Without a serial number
  // no name is sound: a blank or a reader's name could be another token's,
  // or differ between two programs on the same token.
  if (token.serial.empty()) return std::string();
  const auto* serial = reinterpret_cast<const uint8_t*>(token.tokenInfo.serialNumber);
  return "tokendb-" + toHex({serial, strnlen(reinterpret_cast<const char*>(serial),
                                             sizeof token.tokenInfo.serialNumber)});
}

StoreLock::StoreLock(const TOKEN_STRUCT& token, bool wait) {
  if (isUsbToken(token)) {
    lockUsbStore(token, wait);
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

void StoreLock::lockUsbStore(const TOKEN_STRUCT& token, bool wait) {
  const std::string name = usbLockName(token);
  if (name.empty()) {
    HLOG_ERROR("--------->no serial number: the token's store is not written", CKR_DEVICE_ERROR);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + (wait ? kUsbWait : std::chrono::seconds(0));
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
