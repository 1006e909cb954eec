#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>

namespace pcscsim {

namespace {

// Opens and locks the file; -1 on failure. Retries on signals.
int lockFileExclusive(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<FolderLock> FolderLock::forFolder(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<FolderLock>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(dir, ec);
  if (ec) key = dir;
  std::lock_guard guard(mutex);
  auto& slot = locks[key.string()];
  if (auto lock = slot.lock()) return lock;
  auto lock = std::make_shared<FolderLock>(key / ".lock");
  slot = lock;
  return lock;
}

FolderLock::Owner FolderLock::oneOffOwner() {
  // Card handles are small positive numbers; one-off owners live in the top half.
  static std::atomic<Owner> next{Owner{1} << 63};
  return next++;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::acquire(Owner owner) {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [&] { return owner_ == 0 || (owner_ == owner && fd_ >= 0); });
  if (owner_ == owner) {
    ++depth_;
    return true;
  }
  // Claim the lock in this process first, then wait for the other processes
  // without holding the mutex.
  owner_ = owner;
  depth_ = 1;
  guard.unlock();
  const int fd = lockFileExclusive(lockFile_);
  guard.lock();
  if (fd < 0) {
    owner_ = 0;
    depth_ = 0;
    released_.notify_all();
    return false;
  }
  fd_ = fd;
  return true;
}

void FolderLock::release(Owner owner) {
  std::lock_guard guard(mutex_);
  if (owner_ != owner || depth_ == 0) return;
  if (--depth_ > 0) return;
  ::close(fd_);  // closing the descriptor drops the flock
  fd_ = -1;
  owner_ = 0;
  released_.notify_all();
}

}  // namespace pcscsim
