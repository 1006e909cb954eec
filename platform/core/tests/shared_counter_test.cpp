// Named shared counters: between real processes, per root, and what a
// counter that cannot be mapped answers.
#include "temp_root.h"

#include "velk/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using PlatformSharedCounter = TempRootTest;

TEST_F(PlatformSharedCounter, StartsAtZeroAndCountsEachAdd) {
  const char* name = trackCounter("CHANGES");
  EXPECT_EQ(velk_shared_counter_read(name), 0u);
  EXPECT_EQ(velk_shared_counter_read(name), 0u);
  velk_shared_counter_add(name);
  velk_shared_counter_add(name);
  EXPECT_EQ(velk_shared_counter_read(name), 2u);
  EXPECT_EQ(velk_shared_counter_read(name), 2u);
}

// A child that maps the counter itself (forked before the parent touched
// it) and the parent see each other's adds.
TEST_F(PlatformSharedCounter, TwoProcessesSeeEachOthersAdds) {
  const char* name = trackCounter("Global\\CHANGES");
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    velk_shared_counter_add(name);
    char step = 'A';
    if (write(toParent[1], &step, 1) != 1) _exit(3);
    if (read(toChild[0], &step, 1) != 1) _exit(4);
    _exit(velk_shared_counter_read(name) == 2 ? 0 : 1);
  }
  close(toParent[1]);
  close(toChild[0]);
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  EXPECT_EQ(velk_shared_counter_read(name), 1u);
  velk_shared_counter_add(name);
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see the parent's add";
  close(toParent[0]);
  close(toChild[1]);
}

// Another root has its own counter of the same name, and a mutex of the
// same name is another object.
TEST_F(PlatformSharedCounter, OtherRootsAndMutexesOfTheSameNameNeverMeet) {
  const char* name = trackCounter("SHARED");
  velk_shared_counter_add(name);
  velk_shared_counter_add(name);
  velk_mutex* m = velk_mutex_create(track("SHARED"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(velk_mutex_wait(m, 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_shared_counter_read(name), 2u);
  EXPECT_EQ(velk_mutex_release(m), 1);
  velk_mutex_close(m);

  const std::string first = root_;
  useNewRoot();
  trackCounter(name);
  EXPECT_EQ(velk_shared_counter_read(name), 0u);
  velk_shared_counter_add(name);
  EXPECT_EQ(velk_shared_counter_read(name), 1u);

  setenv("VELK_ROOT", first.c_str(), 1);
  EXPECT_EQ(velk_shared_counter_read(name), 2u);
}

// A counter that cannot be mapped never reads the same twice, so a caller
// comparing reads always sees a change; adding to it does nothing harmful.
TEST_F(PlatformSharedCounter, AnUnmappableCounterAlwaysReadsAsChanged) {
  const std::string tooLong(300, 'N');
  const char* names[] = {nullptr, "", tooLong.c_str()};
  const char* good = trackCounter("GOOD");
  velk_shared_counter_add(good);
  for (const char* name : names) {
    SCOPED_TRACE(name == nullptr ? "null" : name[0] == '\0' ? "empty" : "too long");
    const uint64_t a = velk_shared_counter_read(name);
    velk_shared_counter_add(name);
    const uint64_t b = velk_shared_counter_read(name);
    const uint64_t c = velk_shared_counter_read(name);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_NE(a, velk_shared_counter_read(good));
  }
  EXPECT_EQ(velk_shared_counter_read(good), 1u);
}

}  // namespace
