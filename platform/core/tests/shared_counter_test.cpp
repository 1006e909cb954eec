// Shared change stamps: between real processes, per root, what a stamp
// another account moves costs, and what a stamp that cannot be read answers.
// Callers only compare reads, so that is what is checked: equal while
// nothing changed, different after every change.
#include "one_second.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class PlatformSharedCounter : public TempRootTest {
 protected:
  // A stamp this fresh may share a clock tick with the next change, so it
  // reads as changed until it is older.
  static void outlastFreshStamps() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
};

TEST_F(PlatformSharedCounter, ReadsTheSameUntilAnAdd) {
  const char* name = "CHANGES";
  velk_shared_counter_read(name);  // the stamp's file, made now, is fresh too
  outlastFreshStamps();
  const uint64_t quiet = velk_shared_counter_read(name);
  EXPECT_EQ(velk_shared_counter_read(name), quiet);
  velk_shared_counter_add(name);
  // Right after the add: changed, and changed again at each look while the
  // stamp is fresh (a second add in the same tick must not be missed).
  const uint64_t fresh = velk_shared_counter_read(name);
  EXPECT_NE(fresh, quiet);
  EXPECT_NE(velk_shared_counter_read(name), fresh);
  outlastFreshStamps();
  const uint64_t settled = velk_shared_counter_read(name);
  EXPECT_NE(settled, quiet);
  EXPECT_EQ(velk_shared_counter_read(name), settled);
  velk_shared_counter_add(name);
  outlastFreshStamps();
  EXPECT_NE(velk_shared_counter_read(name), settled);
}

// A child's add is seen by the parent, and the parent's by the child.
TEST_F(PlatformSharedCounter, TwoProcessesSeeEachOthersAdds) {
  const char* name = "Global\\CHANGES";
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  outlastFreshStamps();
  const uint64_t before = velk_shared_counter_read(name);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    velk_shared_counter_add(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint64_t mine = velk_shared_counter_read(name);
    char step = 'A';
    if (write(toParent[1], &step, 1) != 1) _exit(3);
    if (read(toChild[0], &step, 1) != 1) _exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    _exit(velk_shared_counter_read(name) != mine ? 0 : 1);
  }
  close(toParent[1]);
  close(toChild[0]);
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  EXPECT_NE(velk_shared_counter_read(name), before) << "the parent did not see the child's add";
  velk_shared_counter_add(name);
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see the parent's add";
  close(toParent[0]);
  close(toChild[1]);
}

// A file system that keeps whole seconds (ctest runs this case once more on
// such file times) gives a change the same stamp as an earlier one in its
// second: an add in the second of the last read and of the change before it
// still reads as a change. The stamp settles once no later change can share
// its time (past the coarsest step a file system keeps, two seconds).
TEST_F(PlatformSharedCounter, AnAddInTheSameSecondAsTheLastReadIsSeen) {
  using namespace std::chrono_literals;
  const char* name = "CHANGES";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t second = velktest::startNextSecond(20ms);
    velk_shared_counter_add(name);
    velktest::sleepUntilInto(second, 150ms);  // past the window of fine file times
    const uint64_t seen = velk_shared_counter_read(name);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      velk_shared_counter_add(name);
      _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_NE(velk_shared_counter_read(name), seen) << "another process's add was missed";
    if (velktest::currentSecond() == second) break;  // else the steps spanned two seconds: again
  }
  std::this_thread::sleep_for(2200ms);
  const uint64_t settled = velk_shared_counter_read(name);
  EXPECT_EQ(velk_shared_counter_read(name), settled);
}

// An add under another root is not a change here; the stamp lives in the
// root's lock folder, in a file every account may move to now.
TEST_F(PlatformSharedCounter, EachRootHasItsOwnStamp) {
  const char* name = "SHARED";
  velk_shared_counter_add(name);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/locks/changes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  outlastFreshStamps();
  const uint64_t here = velk_shared_counter_read(name);

  const std::string first = root_;
  useNewRoot();
  velk_shared_counter_add(name);
  outlastFreshStamps();
  setenv("VELK_ROOT", first.c_str(), 1);
  EXPECT_EQ(velk_shared_counter_read(name), here);
}

// Without a readable stamp (bad name, no lock folder) no two reads are the
// same, so a caller comparing reads always sees a change; adding does
// nothing harmful.
TEST_F(PlatformSharedCounter, AnUnreadableStampAlwaysReadsAsChanged) {
  const char* good = "GOOD";
  velk_shared_counter_add(good);
  outlastFreshStamps();
  const uint64_t settled = velk_shared_counter_read(good);
  const std::string missing = root_ + "/no-such-root";
  struct Case {
    const char* what;
    const char* name;
    const char* root;
  };
  for (const Case& c : {Case{"null name", nullptr, root_.c_str()}, Case{"empty name", "", root_.c_str()},
                        Case{"missing root", good, missing.c_str()}}) {
    SCOPED_TRACE(c.what);
    setenv("VELK_ROOT", c.root, 1);
    const uint64_t a = velk_shared_counter_read(c.name);
    velk_shared_counter_add(c.name);
    const uint64_t b = velk_shared_counter_read(c.name);
    EXPECT_NE(a, b);
    EXPECT_NE(a, settled);
    EXPECT_NE(b, settled);
  }
  setenv("VELK_ROOT", root_.c_str(), 1);
  EXPECT_EQ(velk_shared_counter_read(good), settled);
}

}  // namespace
