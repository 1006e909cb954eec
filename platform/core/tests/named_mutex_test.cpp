/*
 * Checks the named mutex of velk/platform.h between threads of one process, plus the lock-file
 * helpers that name and place it. All handles of one name under one root meet in a single file in
 * that root's locks folder, as the stat checks show. A different root is a separate system.
 * Ownership belongs to a thread, not to a handle. tryFromOtherThread probes from a new thread that
 * owns nothing and gives back whatever it gets, so a probe leaves the mutex as it was.
 */
#include "lock_files.h"
#include "temp_root.h"

#include "velk/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

struct MutexCloser {
  void operator()(velk_mutex* m) const { velk_mutex_close(m); }
};
using MutexPtr = std::unique_ptr<velk_mutex, MutexCloser>;

// Result of a wait with time-out 0 from a thread that owns nothing.
uint32_t tryFromOtherThread(velk_mutex* m) {
  // Starts as failed, so a wait that never runs reads as a failure. The lambda captures by
  // reference, which holds only because join runs before return.
  uint32_t result = VELK_WAIT_FAILED;
  std::thread([&] {
    result = velk_mutex_wait(m, 0);
    // Giving back what was taken keeps the probe from leaving the mutex owned, or abandoned by an
    // exited thread.
    if (result == VELK_WAIT_OBJECT_0 || result == VELK_WAIT_ABANDONED) velk_mutex_release(m);
  }).join();
  return result;
}

TEST(PlatformLockFiles, NamesAndHash) {
  EXPECT_EQ(velk::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(velk::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(velk::lockFolder("/var/lib/velk"), "/var/lib/velk/locks");
  EXPECT_EQ(velk::lockFolder("/"), "/locks");
  // Each byte turns into two lowercase hex digits, the NUL included, so 'S', '\0', 'N' gives 53,
  // 00, 4e.
  EXPECT_EQ(velk::loginLockName(std::string_view("S\0N", 3)), "LOGIN-53004e");
}

using PlatformNamedMutex = TempRootTest;

TEST_F(PlatformNamedMutex, CreateOpenAndTheSharedMemoryObject) {
  const char* name = "Global\\PEMBERXMUTEX";

  // A non-zero value set beforehand proves that open writes the not-found code rather than leaving
  // an old error.
  velk_set_last_error(12345);
  EXPECT_EQ(velk_mutex_open(name), nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_FILE_NOT_FOUND});

  MutexPtr created(velk_mutex_create(name));
  ASSERT_NE(created, nullptr);
  // A first create clears the error to 0. A second create of the same name reports already-exists.
  EXPECT_EQ(velk_get_last_error(), 0u);

  MutexPtr again(velk_mutex_create(name));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_ALREADY_EXISTS});
  MutexPtr opened(velk_mutex_open(name));
  ASSERT_NE(opened, nullptr);

  // Nothing in /dev/shm: one file of the root's lock folder, which only
  // its owner writes, and which every account may open for its locks.
  struct stat folder {};
  ASSERT_EQ(stat((root_ + "/locks").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  struct stat file {};
  ASSERT_EQ(stat((root_ + "/locks/mutexes").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0666u);
  EXPECT_TRUE(S_ISREG(file.st_mode));

  // All handles name one mutex: held through one, busy for others through any.
  ASSERT_EQ(velk_mutex_wait(created.get(), 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(tryFromOtherThread(opened.get()), VELK_WAIT_TIMEOUT);
  // Released through a different handle than the one waited on: the owning thread, not the handle,
  // decides.
  EXPECT_EQ(velk_mutex_release(again.get()), 1);
  EXPECT_EQ(tryFromOtherThread(opened.get()), VELK_WAIT_OBJECT_0);

  EXPECT_EQ(velk_mutex_open(nullptr), nullptr);
  EXPECT_EQ(velk_mutex_create(""), nullptr);
  EXPECT_EQ(velk_mutex_wait(nullptr, 0), VELK_WAIT_FAILED);
  EXPECT_EQ(velk_mutex_release(nullptr), 0);
  velk_mutex_close(nullptr);
}

TEST_F(PlatformNamedMutex, IsRecursiveAndOnlyTheOwnerReleases) {
  MutexPtr m(velk_mutex_create("Global\\KIVLOCKDEVMUTEX"));
  ASSERT_NE(m, nullptr);

  EXPECT_EQ(velk_mutex_wait(m.get(), VELK_INFINITE), VELK_WAIT_OBJECT_0);
  // The owner's further waits succeed at once and raise the hold count, three holds in all here.
  EXPECT_EQ(velk_mutex_wait(m.get(), 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_mutex_wait(m.get(), 5000), VELK_WAIT_OBJECT_0);

  int otherRelease = -1;
  uint32_t otherError = 0;
  std::thread([&] {
    // A thread that owns nothing is refused and gets not-owner as its error.
    otherRelease = velk_mutex_release(m.get());
    otherError = velk_get_last_error();
  }).join();
  EXPECT_EQ(otherRelease, 0);
  EXPECT_EQ(otherError, uint32_t{VELK_ERROR_NOT_OWNER});

  EXPECT_EQ(velk_mutex_release(m.get()), 1);
  EXPECT_EQ(velk_mutex_release(m.get()), 1);
  // After two of the three releases one hold remains.
  EXPECT_EQ(tryFromOtherThread(m.get()), VELK_WAIT_TIMEOUT);  // still held once
  EXPECT_EQ(velk_mutex_release(m.get()), 1);
  EXPECT_EQ(tryFromOtherThread(m.get()), VELK_WAIT_OBJECT_0);

  // A fourth release, one more than the waits, is refused just like a stranger's.
  EXPECT_EQ(velk_mutex_release(m.get()), 0);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_NOT_OWNER});
}

TEST_F(PlatformNamedMutex, AThreadThatExitsHoldingItLeavesItAbandoned) {
  MutexPtr m(velk_mutex_create("Global\\PEMBERXMUTEX"));
  ASSERT_NE(m, nullptr);
  uint32_t taken = VELK_WAIT_FAILED;
  // The thread ends while it still owns the mutex.
  std::thread([&] { taken = velk_mutex_wait(m.get(), VELK_INFINITE); }).join();
  ASSERT_EQ(taken, VELK_WAIT_OBJECT_0);

  // The next waiter gets the abandoned result and becomes owner with a count of one; a second
  // release then fails.
  EXPECT_EQ(velk_mutex_wait(m.get(), 5000), VELK_WAIT_ABANDONED);
  EXPECT_EQ(tryFromOtherThread(m.get()), VELK_WAIT_TIMEOUT);  // we own it now
  EXPECT_EQ(velk_mutex_release(m.get()), 1);
  EXPECT_EQ(velk_mutex_release(m.get()), 0);  // owned once, not twice
  EXPECT_EQ(tryFromOtherThread(m.get()), VELK_WAIT_OBJECT_0);
}

TEST_F(PlatformNamedMutex, ClosingWhileHeldKeepsItUsable) {
  const char* name = "Global\\PEMBERXMUTEX";
  MutexPtr held(velk_mutex_create(name));
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(velk_mutex_wait(held.get(), 0), VELK_WAIT_OBJECT_0);
  held.reset();  // the last handle goes while this thread still owns the mutex

  MutexPtr again(velk_mutex_open(name));
  ASSERT_NE(again, nullptr);
  // Closing the last handle did not drop ownership: this thread still holds the mutex and can
  // release it through the new handle.
  EXPECT_EQ(tryFromOtherThread(again.get()), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_mutex_release(again.get()), 1);
  EXPECT_EQ(tryFromOtherThread(again.get()), VELK_WAIT_OBJECT_0);
}

TEST_F(PlatformNamedMutex, DifferentRootsNeverMeet) {
  const char* name = "Global\\PEMBERXMUTEX";
  const std::string rootA = root_;
  MutexPtr a(velk_mutex_create(name));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(velk_mutex_wait(a.get(), 0), VELK_WAIT_OBJECT_0);

  // Another spelling of the same root is the same system.
  setenv("VELK_ROOT", (rootA + "//").c_str(), 1);
  // Despite the extra slashes, the root leads to the same lock folder, so the open finds the mutex
  // that a holds.
  MutexPtr sameRoot(velk_mutex_open(name));
  ASSERT_NE(sameRoot, nullptr);
  EXPECT_EQ(tryFromOtherThread(sameRoot.get()), VELK_WAIT_TIMEOUT);

  useNewRoot();
  // Under a fresh root the name is unknown. A create there reports no earlier mutex and is free,
  // while a stays held.
  EXPECT_EQ(velk_mutex_open(name), nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_FILE_NOT_FOUND});
  MutexPtr b(velk_mutex_create(name));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(velk_get_last_error(), 0u);
  EXPECT_EQ(tryFromOtherThread(b.get()), VELK_WAIT_OBJECT_0);

  // a still releases after the root changed, since the handle keeps the mutex it was made for.
  EXPECT_EQ(velk_mutex_release(a.get()), 1);
}

}  // namespace
