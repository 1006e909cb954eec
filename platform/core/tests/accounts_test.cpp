// The machine-wide objects (login holds, shared counters, named mutexes)
// when another account made them first: every account joins the same
// object, also where the kernel refuses creating-opens of another account's
// file in a sticky folder such as /dev/shm (fs.protected_regular, which
// Debian 12 sets to 2).
#include "child_holder.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

constexpr uid_t kOtherAccount = 65534;

// Leaves root for the other account, for good (in a child process).
bool becomeOtherAccount() {
  return setgroups(0, nullptr) == 0 && setresgid(kOtherAccount, kOtherAccount, kOtherAccount) == 0 &&
         setresuid(kOtherAccount, kOtherAccount, kOtherAccount) == 0;
}

class PlatformAccounts : public TempRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    TempRootTest::SetUp();
    // The other account reaches nothing below the root; the name is all
    // the objects are keyed by.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }

  // A child that becomes the other account and takes what `take` takes.
  static ChildHolder asOtherAccount(std::function<GiveBack()> take) {
    return ChildHolder([take = std::move(take)]() -> GiveBack {
      if (!becomeOtherAccount()) return {};
      return take();
    });
  }
};

TEST_F(PlatformAccounts, ALoginHoldOfAnotherAccountIsCountedAndJoined) {
  const char* token = trackLogin("TSIM-0101");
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
  velk_login_cleared(token);
  EXPECT_EQ(velk_login_abandoned(token), 0);
}

TEST_F(PlatformAccounts, ACounterOfAnotherAccountIsReadAndAddedTo) {
  const char* name = trackCounter("PEMBERXCHANGES");
  ChildHolder other = asOtherAccount([name]() -> GiveBack {
    velk_shared_counter_add(name);
    if (velk_shared_counter_read(name) != 1) return {};
    return [name] { return velk_shared_counter_read(name) == 2 ? 0 : 1; };
  });
  ASSERT_TRUE(other.held());
  EXPECT_EQ(velk_shared_counter_read(name), 1u);
  velk_shared_counter_add(name);
  EXPECT_EQ(velk_shared_counter_read(name), 2u);
  EXPECT_EQ(other.releaseAndReap(), 0) << "the other account did not see the add";
}

TEST_F(PlatformAccounts, AMutexOfAnotherAccountIsSharedWithIt) {
  const char* name = track("Global\\PEMBERXMUTEX");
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

}  // namespace
