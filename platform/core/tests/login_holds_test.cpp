// Login holds on a token: counted per token and root, told apart by
// process, ended by a process's end however it ends; the token's login lock
// between processes.
#include "temp_root.h"

#include "velk/platform.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using PlatformLoginHolds = TempRootTest;

// A child process that runs `work` (a hold or a lock taken), reports its
// outcome on a pipe and then waits until the parent lets it go (it then
// ends with `end`) or kills it.
class Child {
 public:
  enum class End { Release, ExitWithoutRelease };

  template <class Work>
  explicit Child(Work work) {
    int ready[2];
    int control[2];
    if (pipe(ready) != 0 || pipe(control) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(control[1]);
      auto release = work();
      const char result = release ? 'Y' : 'N';
      if (write(ready[1], &result, 1) != 1) _exit(3);
      char how = 0;
      if (read(control[0], &how, 1) != 1) _exit(4);
      if (how == 'R') release();
      _exit(0);
    }
    close(ready[1]);
    close(control[0]);
    control_ = control[1];
    char result = 0;
    ok_ = pid_ > 0 && read(ready[0], &result, 1) == 1 && result == 'Y';
    close(ready[0]);
  }
  ~Child() {
    if (pid_ > 0) kill();
    if (control_ >= 0) close(control_);
  }
  bool ok() const { return ok_; }

  // Lets the child end as asked and waits for it; its exit status.
  int end(End how) {
    const char c = how == End::Release ? 'R' : 'X';
    if (write(control_, &c, 1) != 1) return -1;
    return reap();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  int reap() {
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int control_ = -1;
  bool ok_ = false;
};

// What a child's work hands back: how to release what it took, or nothing
// when it took nothing.
struct Release {
  std::function<void()> release;
  explicit operator bool() const { return static_cast<bool>(release); }
  void operator()() const { release(); }
};

Release holdInChild(const char* token) {
  velk_login* h = velk_login_hold(token);
  if (h == nullptr) return {};
  return {[h] { velk_login_release(h); }};
}

Release lockInChild(const char* token) {
  velk_login_guard* g = velk_login_lock(token, 0);
  if (g == nullptr) return {};
  return {[g] { velk_login_unlock(g); }};
}

TEST_F(PlatformLoginHolds, HoldsInOneProcessAreCountedUntilReleased) {
  const char* token = trackLogin("TSIM-0001");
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
  const char* first = trackLogin("SN/1.A");
  const char* second = trackLogin("SN_1_A");
  velk_login* h = velk_login_hold(first);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(velk_login_count(first), 1);
  EXPECT_EQ(velk_login_count(second), 0);

  const std::string firstRoot = root_;
  useNewRoot();
  trackLogin(first);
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
    EXPECT_EQ(velk_login_lock(id, 0), nullptr);
  }
  velk_login* h = velk_login_hold(trackLogin(longest.c_str()));
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(velk_login_count(longest.c_str()), 1);
  velk_login_release(h);
}

// Another program's hold counts for both counts; this program's only for
// the total.
TEST_F(PlatformLoginHolds, OtherProcessesHoldsAreToldApart) {
  const char* token = trackLogin("TSIM-0002");
  velk_login* mine = velk_login_hold(token);
  ASSERT_NE(mine, nullptr);
  Child other([&] { return holdInChild(token); });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(velk_login_count(token), 2);
  EXPECT_EQ(velk_login_count_others(token), 1);
  EXPECT_EQ(other.end(Child::End::Release), 0);
  EXPECT_EQ(velk_login_count(token), 1);
  EXPECT_EQ(velk_login_count_others(token), 0);
  velk_login_release(mine);
  EXPECT_EQ(velk_login_count(token), 0);
}

// A program that ends without releasing, or is killed, holds nothing.
TEST_F(PlatformLoginHolds, AHoldEndsWithItsProcess) {
  const char* token = trackLogin("TSIM-0003");
  {
    Child exits([&] { return holdInChild(token); });
    ASSERT_TRUE(exits.ok());
    EXPECT_EQ(velk_login_count_others(token), 1);
    EXPECT_EQ(exits.end(Child::End::ExitWithoutRelease), 0);
    EXPECT_EQ(velk_login_count(token), 0);
  }
  Child crashes([&] { return holdInChild(token); });
  ASSERT_TRUE(crashes.ok());
  EXPECT_EQ(velk_login_count(token), 1);
  crashes.kill();
  EXPECT_EQ(velk_login_count(token), 0);
}

// The lock keeps out other processes until its holder releases it or dies;
// the thread that holds it may take it again.
TEST_F(PlatformLoginHolds, TheLoginLockIsHeldOnceOnTheMachine) {
  const char* token = trackLogin("TSIM-0004");
  velk_login_guard* mine = velk_login_lock(token, 0);
  ASSERT_NE(mine, nullptr);
  velk_login_guard* again = velk_login_lock(token, 0);
  EXPECT_NE(again, nullptr);
  velk_login_unlock(again);
  {
    Child refused([&] { return lockInChild(token); });
    EXPECT_FALSE(refused.ok());
  }
  velk_login_unlock(mine);

  Child holder([&] { return lockInChild(token); });
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(velk_login_lock(token, 50), nullptr);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_WAIT_TIMEOUT));
  holder.kill();
  velk_login_guard* taken = velk_login_lock(token, 0);
  EXPECT_NE(taken, nullptr);
  velk_login_unlock(taken);

  Child releaser([&] { return lockInChild(token); });
  ASSERT_TRUE(releaser.ok());
  EXPECT_EQ(releaser.end(Child::End::Release), 0);
  taken = velk_login_lock(token, 0);
  EXPECT_NE(taken, nullptr);
  velk_login_unlock(taken);
  velk_login_unlock(nullptr);
}

}  // namespace
