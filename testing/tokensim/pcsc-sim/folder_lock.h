// The lock that serialises card exchanges of every process on one folder:
// flock on DIR/.lock. Inside this process it belongs to one owner at a time
// (a card handle, or a one-off owner) and is re-entrant for that owner, so a
// transaction can enclose the exchanges of its own handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace pcscsim {

class FolderLock {
 public:
  using Owner = std::uint64_t;

  // One lock object per folder in this process.
  static std::shared_ptr<FolderLock> forFolder(const std::filesystem::path& dir);
  // An owner id that no card handle uses.
  static Owner oneOffOwner();

  explicit FolderLock(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Waits for the lock (other owners in this process first, then other
  // processes). False when the lock file cannot be opened or locked.
  bool acquire(Owner owner);
  void release(Owner owner);

  // Holds the lock for one scope.
  class Guard {
   public:
    Guard(FolderLock& lock, Owner owner) : lock_(lock), owner_(owner), held_(lock.acquire(owner)) {}
    ~Guard() {
      if (held_) lock_.release(owner_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }

   private:
    FolderLock& lock_;
    Owner owner_;
    bool held_;
  };

 private:
  const std::filesystem::path lockFile_;
  std::mutex mutex_;
  std::condition_variable released_;
  Owner owner_ = 0;
  int depth_ = 0;
  int fd_ = -1;
};

}  // namespace pcscsim
