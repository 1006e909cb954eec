// The machine-wide state (login holds, change stamps, named mutexes) between
// accounts: every account joins the same locks in the root's lock files,
// and another account that opens those files can neither reach into our
// processes nor stall, remove or fake what the kernel keeps for them.
#include "child_holder.h"
#include "lock_files.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uid_t kOtherAccount = 65534;
constexpr uid_t kThirdAccount = 65533;

// Leaves root for another account, for good (in a child process).
bool becomeAccount(uid_t account) {
  return setgroups(0, nullptr) == 0 && setresgid(account, account, account) == 0 &&
         setresuid(account, account, account) == 0;
}

void outlastFreshStamps() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

class PlatformAccounts : public TempRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    TempRootTest::SetUp();
    // Every account reaches the root; only root writes in it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(velk::makeLockFiles(root_), 0);
  }

  // A child that becomes `account` and takes what `take` takes.
  static ChildHolder asAccount(uid_t account, std::function<GiveBack()> take) {
    return ChildHolder([account, take = std::move(take)]() -> GiveBack {
      if (!becomeAccount(account)) return {};
      return take();
    });
  }
  static ChildHolder asOtherAccount(std::function<GiveBack()> take) {
    return asAccount(kOtherAccount, std::move(take));
  }

  std::string lockPath(velk::LockFile file) const {
    return velk::lockFolder(root_) + "/" + velk::lockFileName(file);
  }
};

// A child that holds the mutex until told, as root: exclusion across
// processes after whatever the other account did.
ChildHolder mutexInChild(const char* name) {
  return ChildHolder([name]() -> GiveBack {
    velk_mutex* m = velk_mutex_create(name);
    if (m == nullptr || velk_mutex_wait(m, 0) != VELK_WAIT_OBJECT_0) return {};
    return [m] { return velk_mutex_release(m) == 1 ? 0 : 5; };
  });
}

TEST_F(PlatformAccounts, ALoginHoldOfAnotherAccountIsCountedAndJoined) {
  const char* token = "TSIM-0101";
  ChildHolder other = asOtherAccount([token]() -> GiveBack {
    velk_login* h = velk_login_hold(token);
    if (h == nullptr) return {};
    return [h] {
      velk_login_release(h);
      return 0;
    };
  });
  ASSERT_TRUE(other.held());
  EXPECT_EQ(velk_login_count(token), 1);
  EXPECT_EQ(velk_login_count_others(token), 1);
  EXPECT_EQ(velk_login_abandoned(token), 0);
  velk_login* mine = velk_login_hold(token);
  ASSERT_NE(mine, nullptr) << "last error " << velk_get_last_error();
  EXPECT_EQ(velk_login_count(token), 2);
  velk_login_guard* lock = velk_login_lock(token, 1000);
  EXPECT_NE(lock, nullptr);
  velk_login_unlock(lock);

  EXPECT_EQ(other.releaseAndReap(), 0);
  EXPECT_EQ(velk_login_count(token), 1);
  velk_login_release(mine);
  EXPECT_EQ(velk_login_abandoned(token), 1);
  outlastFreshStamps();
  velk_login_cleared(token);
  EXPECT_EQ(velk_login_abandoned(token), 0);
}

TEST_F(PlatformAccounts, AChangeOfAnotherAccountIsSeenBothWays) {
  const char* name = "PEMBERXCHANGES";
  outlastFreshStamps();
  const uint64_t before = velk_shared_counter_read(name);
  ChildHolder other = asOtherAccount([name]() -> GiveBack {
    velk_shared_counter_add(name);
    outlastFreshStamps();
    const uint64_t seen = velk_shared_counter_read(name);
    return [name, seen] {
      outlastFreshStamps();
      return velk_shared_counter_read(name) != seen ? 0 : 1;
    };
  });
  ASSERT_TRUE(other.held());
  EXPECT_NE(velk_shared_counter_read(name), before);
  velk_shared_counter_add(name);
  EXPECT_EQ(other.releaseAndReap(), 0) << "the other account did not see the change";
}

TEST_F(PlatformAccounts, AMutexOfAnotherAccountIsSharedWithIt) {
  const char* name = "Global\\PEMBERXMUTEX";
  ChildHolder other = asOtherAccount([name]() -> GiveBack {
    velk_mutex* m = velk_mutex_create(name);
    if (m == nullptr || velk_mutex_wait(m, 0) != VELK_WAIT_OBJECT_0) return {};
    return [m] { return velk_mutex_release(m) == 1 ? 0 : 5; };
  });
  ASSERT_TRUE(other.held());
  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr) << "last error " << velk_get_last_error();
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_ALREADY_EXISTS});
  EXPECT_EQ(velk_mutex_wait(m, 0), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(other.releaseAndReap(), 0);
  EXPECT_EQ(velk_mutex_wait(m, 1000), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);
}

// The other account writes over every lock file it may open, truncates it,
// and tries to remove, replace and make files in the lock folder, while
// root holds a mutex and a login: root's locks and holds stand, root's
// processes go on, and a hold can still not be lost.
TEST_F(PlatformAccounts, AnotherAccountWritingTheFilesChangesNoLockOrHold) {
  const char* name = "Global\\KIVLOCKDEVMUTEX";
  const char* token = "TSIM-0102";
  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(velk_mutex_wait(m, 0), VELK_WAIT_OBJECT_0);
  velk_login* hold = velk_login_hold(token);
  ASSERT_NE(hold, nullptr);
  outlastFreshStamps();
  const uint64_t stamp = velk_shared_counter_read("PEMBERXCHANGES");

  const std::string folder = velk::lockFolder(root_);
  std::vector<std::string> files;
  for (const velk::LockFile f :
       {velk::LockFile::Mutexes, velk::LockFile::Logins, velk::LockFile::Held, velk::LockFile::Changes}) {
    files.push_back(lockPath(f));
  }
  ChildHolder vandal = asOtherAccount([&]() -> GiveBack {
    const std::vector<char> junk(1 << 20, 'A');
    int written = 0;
    for (const std::string& path : files) {
      const int fd = open(path.c_str(), O_RDWR);
      if (fd < 0) continue;
      // Over every byte a hint or record may take, then cut short, twice.
      if (pwrite(fd, junk.data(), junk.size(), 0) == static_cast<ssize_t>(junk.size())) ++written;
      if (ftruncate(fd, 0) != 0 || pwrite(fd, junk.data(), 13, 7) != 13 || ftruncate(fd, 3) != 0) return {};
      close(fd);
    }
    // The mutex, held and change files (0666); never the login file.
    if (written != 3) return {};
    const std::string made = folder + "/made";
    if (unlink(files[1].c_str()) == 0 || rename(files[0].c_str(), made.c_str()) == 0 ||
        open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666) >= 0 || chmod(files[0].c_str(), 0) == 0) {
      return {};
    }
    return [] { return 0; };
  });
  ASSERT_TRUE(vandal.held()) << "the other account could not write the 0666 files or could change the folder";
  EXPECT_EQ(vandal.releaseAndReap(), 0);

  // Still held by this thread: another process waits in vain, within its
  // bound, until it is released.
  EXPECT_FALSE(mutexInChild(name).held());
  EXPECT_EQ(velk_mutex_release(m), 1);
  ChildHolder next = mutexInChild(name);
  EXPECT_TRUE(next.held());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(velk_mutex_wait(m, 200), VELK_WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(next.releaseAndReap(), 0);
  EXPECT_NE(velk_mutex_wait(m, 1000), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);

  // The hold is the kernel's: counted still, and its end still known.
  EXPECT_EQ(velk_login_count(token), 1);
  EXPECT_EQ(velk_login_count_others(token), 0);
  velk_login_release(hold);
  EXPECT_EQ(velk_login_count(token), 0);
  EXPECT_EQ(velk_login_abandoned(token), 1);
  // Writing moved the change stamp: one refresh more, never one less.
  EXPECT_NE(velk_shared_counter_read("PEMBERXCHANGES"), stamp);
}

// Locks the other account may take (a hold on every slot of a token, every
// byte of the mutex file) cost waits up to their bound and a card login
// kept, no more: nothing waits longer than asked, and the mark of a login
// cannot be cleared by it.
TEST_F(PlatformAccounts, LocksAnotherAccountHoldsCostOnlyTheirBound) {
  const char* name = "Global\\PEMBERXMUTEX";
  const char* token = "TSIM-0103";
  const std::vector<std::string> files = {lockPath(velk::LockFile::Mutexes), lockPath(velk::LockFile::Logins)};
  ChildHolder other = asOtherAccount([&files]() -> GiveBack {
    std::vector<int> fds;
    for (const std::string& path : files) {
      const bool writable = &path == &files[0];
      const int fd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
      struct flock fl {};
      fl.l_type = writable ? F_WRLCK : F_RDLCK;
      fl.l_whence = SEEK_SET;  // from 0 to the end of every file
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return {};
      fds.push_back(fd);
    }
    return [] { return 0; };
  });
  ASSERT_TRUE(other.held());

  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(velk_mutex_wait(m, 300), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_login_lock(token, 0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // Its shared locks count as holds: a logout here leaves the card logged
  // in (the cost in the limits), and a login here is still a hold.
  EXPECT_GE(velk_login_count_others(token), 1);
  velk_login* mine = velk_login_hold(token);
  ASSERT_NE(mine, nullptr);
  velk_login_release(mine);
  EXPECT_EQ(velk_login_abandoned(token), 0);  // someone holds it

  other.killAndReap();
  EXPECT_EQ(velk_mutex_wait(m, 1000), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);
  EXPECT_EQ(velk_login_count(token), 0);
  EXPECT_EQ(velk_login_abandoned(token), 1) << "our hold's end was lost";
}

// A root whose folder every account may write (sticky): another account
// that makes the lock folder, or a file in it, before first use is refused
// (its folder is never used, so it reaches nobody), and calls fail at once
// rather than wait. A root folder only its owner writes leaves the other
// account nothing to make, and root's and a third account's programs share
// the root's locks.
TEST_F(PlatformAccounts, LockFilesPreMadeByAnotherAccountAreRefused) {
  ASSERT_EQ(chmod(root_.c_str(), 01777), 0);
  const std::string folder = velk::lockFolder(root_);
  std::filesystem::remove_all(folder);
  for (const mode_t mode : {0777, 0700, 0755}) {
    SCOPED_TRACE(mode);
    ChildHolder other = asOtherAccount([&folder, mode]() -> GiveBack {
      if (mkdir(folder.c_str(), mode) != 0 || chmod(folder.c_str(), mode) != 0) return {};
      const int fd = open((folder + "/mutexes").c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
      if (fd < 0) return {};
      fchmod(fd, 0666);
      close(fd);
      return [] { return 0; };
    });
    ASSERT_TRUE(other.held());
    velk_set_last_error(0);
    EXPECT_EQ(velk_mutex_create("Global\\PEMBERXMUTEX"), nullptr);
    EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_ACCESS_DENIED});
    EXPECT_EQ(velk_login_hold("TSIM-0104"), nullptr);
    EXPECT_EQ(velk_login_count("TSIM-0104"), -1);
    EXPECT_EQ(other.releaseAndReap(), 0);
    std::filesystem::remove_all(folder);
  }

  // Root's own folder, which the other accounts cannot write in.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(velk::makeLockFiles(root_), 0);
  const char* name = "Global\\PEMBERXMUTEX";
  ChildHolder third = asAccount(kThirdAccount, [name]() -> GiveBack {
    velk_mutex* m = velk_mutex_create(name);
    if (m == nullptr || velk_mutex_wait(m, 0) != VELK_WAIT_OBJECT_0) return {};
    return [m] { return velk_mutex_release(m) == 1 ? 0 : 5; };
  });
  ASSERT_TRUE(third.held());
  EXPECT_FALSE(mutexInChild(name).held());
  EXPECT_EQ(third.releaseAndReap(), 0);
  ChildHolder root = mutexInChild(name);
  EXPECT_TRUE(root.held());
}

}  // namespace
