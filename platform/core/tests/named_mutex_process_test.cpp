// The named mutex between real processes.
#include "temp_root.h"

#include "velk/platform.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that creates the mutex, takes it and reports that on a
// pipe; it then holds it until the parent writes to (or closes) its control
// pipe, releases it and exits 0. Killing it leaves the mutex abandoned.
class Holder {
 public:
  explicit Holder(const char* name) {
    int ready[2];
    int control[2];
    if (pipe(ready) != 0 || pipe(control) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(control[1]);
      velk_mutex* m = velk_mutex_create(name);
      char result = m != nullptr && velk_mutex_wait(m, VELK_INFINITE) == VELK_WAIT_OBJECT_0 ? 'H' : 'F';
      if (write(ready[1], &result, 1) != 1) _exit(3);
      char ignored;
      if (read(control[0], &ignored, 1) < 0) _exit(4);
      _exit(velk_mutex_release(m) == 1 ? 0 : 5);
    }
    close(ready[1]);
    close(control[0]);
    control_ = control[1];
    char result = 0;
    held_ = pid_ > 0 && read(ready[0], &result, 1) == 1 && result == 'H';
    close(ready[0]);
  }
  ~Holder() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

  // Lets the holder release and exit; its exit status (0: released).
  int releaseAndReap() {
    close(control_);
    control_ = -1;
    return reap();
  }
  void killAndReap() {
    kill(pid_, SIGKILL);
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
  bool held_ = false;
};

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
  const char* name = track("Global\\PEMBERXMUTEX");
  Holder holder(name);
  ASSERT_TRUE(holder.held());

  velk_mutex* m = velk_mutex_create(name);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_ALREADY_EXISTS});
  EXPECT_EQ(velk_mutex_wait(m, 5000), VELK_WAIT_TIMEOUT);

  EXPECT_EQ(holder.releaseAndReap(), 0);
  EXPECT_EQ(velk_mutex_wait(m, 5000), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(waitInOtherProcess(name, 0), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);
}

TEST_F(PlatformNamedMutexProcesses, AKilledHolderLeavesItAbandonedToTheNextWaiter) {
  const char* name = track("Global\\PEMBERXMUTEX");
  Holder holder(name);
  ASSERT_TRUE(holder.held());
  holder.killAndReap();

  velk_mutex* m = velk_mutex_open(name);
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
