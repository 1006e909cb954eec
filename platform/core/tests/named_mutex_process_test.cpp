// The named mutex between real processes.
#include "child_holder.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that creates the mutex and takes it, until the parent
// lets it release it (exit status 0) or kills it, which leaves the mutex
// abandoned.
ChildHolder holder(const char* name) {
  return ChildHolder([name]() -> GiveBack {
    velk_mutex* m = velk_mutex_create(name);
    if (m == nullptr || velk_mutex_wait(m, VELK_INFINITE) != VELK_WAIT_OBJECT_0) return {};
    return [m] { return velk_mutex_release(m) == 1 ? 0 : 5; };
  });
}

// The result of velk_mutex_wait in a fresh child process, which releases what
// it gets before it exits.
uint32_t waitInOtherProcess(const char* name, uint32_t timeoutMs) {
  pid_t pid = fork();
  if (pid == 0) {
    velk_mutex* m = velk_mutex_open(name);
    if (m == nullptr) _exit(10);
    uint32_t r = velk_mutex_wait(m, timeoutMs);
    if (r == VELK_WAIT_OBJECT_0 || r == VELK_WAIT_ABANDONED) velk_mutex_release(m);
    _exit(r == VELK_WAIT_OBJECT_0 ? 0 : r == VELK_WAIT_ABANDONED ? 1 : r == VELK_WAIT_TIMEOUT ? 2 : 3);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  const uint32_t byCode[] = {VELK_WAIT_OBJECT_0, VELK_WAIT_ABANDONED, VELK_WAIT_TIMEOUT};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code >= 0 && code < 3 ? byCode[code] : VELK_WAIT_FAILED;
}

using PlatformNamedMutexProcesses = TempRootTest;

TEST_F(PlatformNamedMutexProcesses, AWaitTimesOutWhileAnotherProcessHoldsIt) {
  const char* name = "Global\\PEMBERXMUTEX";
  ChildHolder other = holder(name);
  ASSERT_TRUE(other.held());

  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_ALREADY_EXISTS});
  EXPECT_EQ(velk_mutex_wait(m, 5000), VELK_WAIT_TIMEOUT);

  EXPECT_EQ(other.releaseAndReap(), 0);
  EXPECT_EQ(velk_mutex_wait(m, 5000), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(waitInOtherProcess(name, 0), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);
}

TEST_F(PlatformNamedMutexProcesses, AKilledHolderLeavesItAbandonedToTheNextWaiter) {
  const char* name = "Global\\PEMBERXMUTEX";
  ChildHolder other = holder(name);
  ASSERT_TRUE(other.held());
  other.killAndReap();

  // The holder's handle went with it, and so did the mutex; made anew, the
  // mutex still knows its holder died holding it.
  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(velk_mutex_wait(m, 5000), VELK_WAIT_ABANDONED);
  EXPECT_EQ(waitInOtherProcess(name, 0), VELK_WAIT_TIMEOUT);  // the waiter owns it
  EXPECT_EQ(velk_mutex_release(m), 1);
  EXPECT_EQ(waitInOtherProcess(name, 5000), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_mutex_wait(m, 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);
}

}  // namespace
