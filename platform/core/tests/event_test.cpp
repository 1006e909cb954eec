/*
 * Checks the event calls of velk/platform.h. A manual-reset event stays signalled and frees every
 * waiter until it is reset. An auto-reset event is used up by one successful wait. A null handle
 * fails with an invalid-handle error. Each test holds its event in an EventPtr, so the event is
 * closed even when an ASSERT returns early.
 */
#include "velk/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct EventCloser {
  void operator()(velk_event* e) const { velk_event_close(e); }
};
using EventPtr = std::unique_ptr<velk_event, EventCloser>;

TEST(PlatformEvent, ManualResetStaysSetUntilReset) {
  // The arguments read as manual reset, then initially set: here the event is manual and unset, as
  // the timed-out waits show.
  EventPtr e(velk_event_create(1, 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_event_wait(e.get(), 30), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_event_set(e.get()), 1);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_OBJECT_0);
  // A set manual event is not used up by the zero wait before, so an infinite wait returns at
  // once.
  EXPECT_EQ(velk_event_wait(e.get(), VELK_INFINITE), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_event_reset(e.get()), 1);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_TIMEOUT);
}

TEST(PlatformEvent, AutoResetIsConsumedByOneWait) {
  EventPtr e(velk_event_create(0, 1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_TIMEOUT);
  EXPECT_EQ(velk_event_wait(e.get(), 30), VELK_WAIT_TIMEOUT);
  velk_event_set(e.get());
  velk_event_set(e.get());  // setting a set event changes nothing
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_OBJECT_0);
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_TIMEOUT);
}

TEST(PlatformEvent, ManualSetReleasesEveryWaiter) {
  EventPtr e(velk_event_create(1, 0));
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Only a successful wait is counted. A thread that is never released keeps join from
      // returning, so the test hangs rather than fails.
      if (velk_event_wait(e.get(), VELK_INFINITE) == VELK_WAIT_OBJECT_0) ++released;
    });
  }
  velk_event_set(e.get());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
}

TEST(PlatformEvent, AutoSetReleasesOneWaiterPerSet) {
  EventPtr e(velk_event_create(0, 0));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (velk_event_wait(e.get(), VELK_INFINITE) == VELK_WAIT_OBJECT_0) ++released;
    });
  }
  velk_event_set(e.get());
  while (released.load() == 0) std::this_thread::yield();
  // The second set waits until one waiter has been counted. Without that, both sets could land on
  // a single signal, and that signal would free only one thread.
  velk_event_set(e.get());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
  // Had the first set released both, the second would still be pending.
  EXPECT_EQ(velk_event_wait(e.get(), 0), VELK_WAIT_TIMEOUT);
}

TEST(PlatformEvent, NullHandleFails) {
  EXPECT_EQ(velk_event_wait(nullptr, 0), VELK_WAIT_FAILED);
  EXPECT_EQ(velk_event_set(nullptr), 0);
  EXPECT_EQ(velk_event_reset(nullptr), 0);
  // Only the error of the last failing call, velk_event_reset, is checked here.
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_INVALID_HANDLE});
  velk_event_close(nullptr);
}

}  // namespace
