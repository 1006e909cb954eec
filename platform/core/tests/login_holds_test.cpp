// Login holds on a token: counted per token and root, told apart by
// process, ended by a process's end however it ends; the mark they leave
// until the card is cleared; the token's login lock between processes.
#include "child_holder.h"
#include "one_second.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

class PlatformLoginHolds : public TempRootTest {
 protected:
  // A hold stamp this fresh may share a clock tick with the next hold, so
  // a clear is not recorded against it.
  static void outlastFreshStamps() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
};

// Another process holding a login to the token, or its login lock.
ChildHolder holdInChild(const char* token) {
  return ChildHolder([token]() -> GiveBack {
    velk_login* h = velk_login_hold(token);
    if (h == nullptr) return {};
    return [h] {
      velk_login_release(h);
      return 0;
    };
  });
}

ChildHolder lockInChild(const char* token) {
  return ChildHolder([token]() -> GiveBack {
    velk_login_guard* g = velk_login_lock(token, 0);
    if (g == nullptr) return {};
    return [g] {
      velk_login_unlock(g);
      return 0;
    };
  });
}

TEST_F(PlatformLoginHolds, HoldsInOneProcessAreCountedUntilReleased) {
  const char* token = "TSIM-0001";
  EXPECT_EQ(velk_login_count(token), 0);
  std::vector<velk_login*> holds;
  for (int i = 0; i < 10; ++i) {
    holds.push_back(velk_login_hold(token));
    ASSERT_NE(holds.back(), nullptr);
  }
  EXPECT_EQ(velk_login_count(token), 10);
  EXPECT_EQ(velk_login_count_others(token), 0);
  // Holes in the middle: every remaining hold is still found.
  for (int i : {2, 3, 7}) {
    velk_login_release(holds[i]);
    holds[i] = nullptr;
  }
  EXPECT_EQ(velk_login_count(token), 7);
  // A freed slot is taken again.
  holds.push_back(velk_login_hold(token));
  EXPECT_EQ(velk_login_count(token), 8);
  for (velk_login* h : holds) velk_login_release(h);
  EXPECT_EQ(velk_login_count(token), 0);
  velk_login_release(nullptr);
}

// Tokens and roots are apart, also identities that differ only in
// characters a name part could not carry.
TEST_F(PlatformLoginHolds, EachTokenAndRootHasItsOwnHolds) {
  const char* first = "SN/1.A";
  const char* second = "SN_1_A";
  velk_login* h = velk_login_hold(first);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(velk_login_count(first), 1);
  EXPECT_EQ(velk_login_count(second), 0);

  const std::string firstRoot = root_;
  useNewRoot();
  EXPECT_EQ(velk_login_count(first), 0);
  setenv("VELK_ROOT", firstRoot.c_str(), 1);
  EXPECT_EQ(velk_login_count(first), 1);
  velk_login_release(h);
}

TEST_F(PlatformLoginHolds, InvalidTokenIdsAreRefused) {
  const std::string tooLong(101, 'S');
  const std::string longest(100, 'S');
  for (const char* id : {static_cast<const char*>(nullptr), "", tooLong.c_str()}) {
    SCOPED_TRACE(id == nullptr ? "null" : std::to_string(std::string(id).size()) + " bytes");
    EXPECT_EQ(velk_login_hold(id), nullptr);
    EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_PARAMETER));
    EXPECT_EQ(velk_login_count(id), -1);
    EXPECT_EQ(velk_login_count_others(id), -1);
    EXPECT_EQ(velk_login_abandoned(id), -1);
    velk_login_cleared(id);
    EXPECT_EQ(velk_login_lock(id, 0), nullptr);
  }
  velk_login* h = velk_login_hold(longest.c_str());
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(velk_login_count(longest.c_str()), 1);
  velk_login_release(h);
}

// Another program's hold counts for both counts; this program's only for
// the total.
TEST_F(PlatformLoginHolds, OtherProcessesHoldsAreToldApart) {
  const char* token = "TSIM-0002";
  velk_login* mine = velk_login_hold(token);
  ASSERT_NE(mine, nullptr);
  ChildHolder other = holdInChild(token);
  ASSERT_TRUE(other.held());
  EXPECT_EQ(velk_login_count(token), 2);
  EXPECT_EQ(velk_login_count_others(token), 1);
  EXPECT_EQ(other.releaseAndReap(), 0);
  EXPECT_EQ(velk_login_count(token), 1);
  EXPECT_EQ(velk_login_count_others(token), 0);
  velk_login_release(mine);
  EXPECT_EQ(velk_login_count(token), 0);
}

// A program that ends without releasing, or is killed, holds nothing.
TEST_F(PlatformLoginHolds, AHoldEndsWithItsProcess) {
  const char* token = "TSIM-0003";
  {
    ChildHolder exits = holdInChild(token);
    ASSERT_TRUE(exits.held());
    EXPECT_EQ(velk_login_count_others(token), 1);
    EXPECT_EQ(exits.exitAndReap(), 0);
    EXPECT_EQ(velk_login_count(token), 0);
  }
  ChildHolder crashes = holdInChild(token);
  ASSERT_TRUE(crashes.held());
  EXPECT_EQ(velk_login_count(token), 1);
  crashes.killAndReap();
  EXPECT_EQ(velk_login_count(token), 0);
}

// A login is abandoned once a hold was taken and none is left, however the
// holds ended, until the card is reported cleared; a clear reported while a
// hold is left does not count, nor one reported in the same clock tick as a
// hold (the next open clears once more). Each root has its own.
TEST_F(PlatformLoginHolds, HoldsLeaveAMarkUntilTheCardIsCleared) {
  const char* token = "TSIM-0005";
  EXPECT_EQ(velk_login_abandoned(token), 0);
  velk_login* mine = velk_login_hold(token);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(velk_login_abandoned(token), 0);
  outlastFreshStamps();
  velk_login_cleared(token);
  velk_login_release(mine);
  EXPECT_EQ(velk_login_abandoned(token), 1);
  velk_login_cleared(token);
  EXPECT_EQ(velk_login_abandoned(token), 0);

  ChildHolder crashes = holdInChild(token);
  ASSERT_TRUE(crashes.held());
  EXPECT_EQ(velk_login_abandoned(token), 0);
  crashes.killAndReap();
  EXPECT_EQ(velk_login_abandoned(token), 1);
  velk_login_cleared(token);
  EXPECT_EQ(velk_login_abandoned(token), 1) << "a clear in the tick of the hold counted";
  outlastFreshStamps();
  velk_login_cleared(token);
  EXPECT_EQ(velk_login_abandoned(token), 0);

  ChildHolder again = holdInChild(token);
  ASSERT_TRUE(again.held());
  again.killAndReap();
  const std::string firstRoot = root_;
  useNewRoot();
  EXPECT_EQ(velk_login_abandoned(token), 0);
  setenv("VELK_ROOT", firstRoot.c_str(), 1);
  EXPECT_EQ(velk_login_abandoned(token), 1);
}

// A file system that keeps whole seconds (ctest runs this case once more on
// such file times) gives a hold the same stamp as an earlier one in its
// second: a holder killed in the second of a clear reported after an
// earlier hold still leaves the login abandoned.
TEST_F(PlatformLoginHolds, AHolderKilledInTheSameSecondAsARecordedClearLeavesItAbandoned) {
  using namespace std::chrono_literals;
  const char* token = "TSIM-0006";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t second = velktest::startNextSecond(20ms);
    velk_login_release(velk_login_hold(token));
    velktest::sleepUntilInto(second, 150ms);  // past the window of fine file times
    velk_login_cleared(token);
    ChildHolder killed = holdInChild(token);
    ASSERT_TRUE(killed.held());
    killed.killAndReap();
    EXPECT_EQ(velk_login_abandoned(token), 1) << "the killed holder's login was taken as cleared";
    if (velktest::currentSecond() == second) break;  // else the steps spanned two seconds: again
  }
}

// The lock keeps out other processes until its holder releases it or dies;
// the thread that holds it may take it again.
TEST_F(PlatformLoginHolds, TheLoginLockIsHeldOnceOnTheMachine) {
  const char* token = "TSIM-0004";
  velk_login_guard* mine = velk_login_lock(token, 0);
  ASSERT_NE(mine, nullptr);
  velk_login_guard* again = velk_login_lock(token, 0);
  EXPECT_NE(again, nullptr);
  velk_login_unlock(again);
  EXPECT_FALSE(lockInChild(token).held());
  velk_login_unlock(mine);

  ChildHolder holder = lockInChild(token);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(velk_login_lock(token, 50), nullptr);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_WAIT_TIMEOUT));
  holder.killAndReap();
  velk_login_guard* taken = velk_login_lock(token, 0);
  EXPECT_NE(taken, nullptr);
  velk_login_unlock(taken);

  ChildHolder releaser = lockInChild(token);
  ASSERT_TRUE(releaser.held());
  EXPECT_EQ(releaser.releaseAndReap(), 0);
  taken = velk_login_lock(token, 0);
  EXPECT_NE(taken, nullptr);
  velk_login_unlock(taken);
  velk_login_unlock(nullptr);
}

}  // namespace
