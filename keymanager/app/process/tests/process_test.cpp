// The process entry's pieces: start mode, update timer, one instance.
#include "app/process/single_instance.h"
#include "app/process/start_mode.h"
#include "app/process/update_timer.h"
#include "app/process/worker.h"
#include "app/update/check_time.h"
#include "app_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace tessmoor::app::testing {
namespace {

// Each case gives the arguments after the program name and the mode expected: only a lone, exact
// "/AU" sets afterUpdate, switch words match in any case after "-" or "/", /Service with
// /RegServer gives RegServer whether as two arguments or one, and a word without the sign or with
// extra letters is an ordinary start.
TEST(StartMode, SwitchesAndTheUpdateStart) {
  struct Case {
    std::vector<std::string> args;
    Registration registration;
    bool afterUpdate;
  };
  const Case cases[] = {
      {{}, Registration::None, false},
      {{"/AU"}, Registration::None, true},
      {{"/au"}, Registration::None, false},          // case-sensitive
      {{"/AU", "x"}, Registration::None, false},     // more after it
      {{"/AU x"}, Registration::None, false},
      {{"/RegServer"}, Registration::RegServer, false},
      {{"-regserver"}, Registration::RegServer, false},
      {{"/UnregServer"}, Registration::UnregServer, false},
      {{"/RegServerPerUser"}, Registration::RegServerPerUser, false},
      {{"-UNREGSERVERPERUSER"}, Registration::UnregServerPerUser, false},
      {{"/Service"}, Registration::Service, false},
      {{"/Service", "/RegServer"}, Registration::RegServer, false},  // registers, installs no service
      {{"/Service /RegServer"}, Registration::RegServer, false},     // one command line
      {{"RegServer"}, Registration::None, false},                    // not a switch word
      {{"/RegServerX"}, Registration::None, false},
  };
  for (const Case& c : cases) {
    const StartMode mode = ParseStartMode(c.args);
    std::string joined;
    // Brackets around each argument tell "/AU x" as one argument apart from "/AU" and "x" in a
    // failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(mode.registration, c.registration) << joined;
    EXPECT_EQ(mode.afterUpdate, c.afterUpdate) << joined;
    // runsApplication must agree with the registration: true for None alone.
    EXPECT_EQ(mode.runsApplication(), c.registration == Registration::None) << joined;
  }
}

// Service mode takes all three: root, a service manager's start and the
// service registration; the registry alone never makes one.
TEST(StartMode, OnlyRootStartedAsTheServiceServesEveryAccount) {
  // Each row is one combination of effective uid, NOTIFY_SOCKET value (null for unset) and
  // registration, with the answer expected; only rows with uid 0, a non-empty socket name and the
  // registration expect true.
  const struct {
    uid_t euid;
    const char* notifySocket;
    bool registered;
    bool service;
  } cases[] = {
      {0, "/run/systemd/notify", true, true},
      {0, "@notify", true, true},
      {1000, "/run/systemd/notify", true, false},  // an account's own environment can name one
      {65534, "/run/systemd/notify", true, false},
      {0, nullptr, true, false},                   // root started by hand
      {0, "", true, false},
      {0, "/run/systemd/notify", false, false},    // the unit without the registration
      {1000, nullptr, true, false},
      {1000, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // The message names the row, printing "unset" for a null socket name so the stream is never
    // given a null pointer.
    EXPECT_EQ(RunsAsService(c.euid, c.notifySocket, c.registered), c.service)
        << "euid " << c.euid << ", NOTIFY_SOCKET " << (c.notifySocket ? c.notifySocket : "unset") << ", registered "
        << c.registered;
  }
}

TEST(UpdateTimer, PeriodFromTheSeededDraw) {
  // The platform's generator: srand(1) then rand() gives 41, srand(0) 38.
  EXPECT_EQ(FirstRandom(1), 41u);
  // Seed 0 gives 2531011 >> 16 = 38, and seed 1 gives 2745024 >> 16 = 41.
  EXPECT_EQ(FirstRandom(0), 38u);
  SYSTEMTIME local;
  local.wMinute = 12;
  local.wSecond = 34;
  local.wMilliseconds = 567;
  uint32_t seen = 0;
  // The lambda records the seed it is handed and draws 100, so the seed and the period are checked
  // apart.
  const uint32_t period = UpdateTimerPeriod(local, [&](uint32_t seed) {
    seen = seed;
    return 100u;
  });
  // 12 minutes, 34 seconds and 567 ms make 43,200,000 + 34,000 + 567 = 43,234,567; the hour does
  // not enter the seed.
  EXPECT_EQ(seen, 12u * 3600000 + 34 * 1000 + 567);
  // A draw of 100 gives 600,000 + 64,000 = 664,000 ms.
  EXPECT_EQ(period, 600000u + 640 * 100);
  // Draws of 0 and 32767 give the shortest and longest periods, 600,000 and 21,570,880 ms.
  EXPECT_EQ(UpdateTimerPeriod(local, [](uint32_t) { return 0u; }), 600000u);
  EXPECT_EQ(UpdateTimerPeriod(local, [](uint32_t) { return 32767u; }), 600000u + 640u * 32767);
  // The default source is FirstRandom on the same seed.
  EXPECT_EQ(UpdateTimerPeriod(local), 600000u + 640 * FirstRandom(seen));
}

using UpdateTimerArming = AppTest;

TEST_F(UpdateTimerArming, OnlyWhenTheLastCheckIsOld) {
  const std::time_t now = 1700000000;
  // The clock's now is fixed and its local time all zero, so the fixed draw 7 alone decides the
  // period: 604,480 ms.
  const UpdateTimerClock clock{[&] { return now; }, [] { return SYSTEMTIME{}; }};
  const RandomSource fixed = [](uint32_t) { return 7u; };
  // With no check time recorded the timer is armed.
  EXPECT_EQ(UpdateTimerToArm(clock, fixed), 600000u + 640 * 7);  // never checked
  update::RecordUpdateCheckTime(now - 3 * 86400);
  // A check three days before now expects nothing armed; one seven days before expects the timer
  // armed again.
  EXPECT_EQ(UpdateTimerToArm(clock, fixed), std::nullopt);
  update::RecordUpdateCheckTime(now - 7 * 86400);
  EXPECT_EQ(UpdateTimerToArm(clock, fixed), 600000u + 640 * 7);
}

class SingleInstanceTest : public AppTest {
 protected:
  // Each test gets its own empty XDG_RUNTIME_DIR, removed with the fixture; TearDown unsets it
  // before the base fixture's teardown.
  void SetUp() override {
    AppTest::SetUp();
    runtime_ = std::make_unique<ScratchDir>();
    setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    AppTest::TearDown();
  }
  std::unique_ptr<ScratchDir> runtime_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsOverToTheFirst) {
  std::unique_ptr<SingleInstance> first, second;
  // ASSERT, since the rest of the test dereferences first.
  ASSERT_EQ(SingleInstance::Acquire(first), SingleInstance::Outcome::First);
  EXPECT_FALSE(first->TakeHandOver());  // nobody asked yet
  // A second Acquire while the first instance lives hands over and leaves its pointer null; the
  // first then sees that one hand-over, and taking it consumes it.
  EXPECT_EQ(SingleInstance::Acquire(second), SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(first->TakeHandOver());
  EXPECT_FALSE(first->TakeHandOver());

  // Another system root is another instance.
  const std::string firstLock = SingleInstance::LockPath();
  ScratchDir otherRoot;
  // LockPath depends on VELK_ROOT, so another root gives another lock and a second first instance;
  // afterwards the fixture's root is put back for the last check.
  setenv("VELK_ROOT", otherRoot.path().c_str(), 1);
  EXPECT_NE(SingleInstance::LockPath(), firstLock);
  std::unique_ptr<SingleInstance> other;
  EXPECT_EQ(SingleInstance::Acquire(other), SingleInstance::Outcome::First);
  other.reset();
  setenv("VELK_ROOT", root_->path().c_str(), 1);

  // Once the first has ended, the next start is the first again.
  first.reset();
  // Once the first instance is destroyed, Acquire reports First again.
  EXPECT_EQ(SingleInstance::Acquire(second), SingleInstance::Outcome::First);
}

TEST_F(SingleInstanceTest, AStrayConnectionIsNoHandOver) {
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::Acquire(first), SingleInstance::Outcome::First);
  // The socket path is the lock path with its last five characters replaced by ".sock".
  const std::string socketPath = SingleInstance::LockPath().replace(SingleInstance::LockPath().size() - 5, 5, ".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // "hello" is not a hand-over request; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in
  // the test.
  ASSERT_EQ(send(s.get(), "hello", 5, MSG_NOSIGNAL), 5);
  s.reset();
  // A connection carrying other bytes must not count as a hand-over.
  EXPECT_FALSE(first->TakeHandOver());
}

}  // namespace
}  // namespace tessmoor::app::testing

namespace tessmoor::app::testing {
namespace {

// Records the tasks in the order they ran, with the device's label.
class TaskLog : public WorkerTasks {
 public:
  void OnCheckUpdate() override { Add("update"); }
  void OnCheckCertValid(const std::shared_ptr<KeyDevice>& device) override {
    // "none" stands for a null device.
    Add("cert:" + (device ? device->Label() : std::string("none")));
  }
  void OnUpdateCompleted() override { Add("completed"); }
  void OnSetTrustedsite() override { Add("sites"); }
  void OnSendStartupMessage() override { Add("report"); }
  std::vector<std::string> ran;

 private:
  void Add(std::string what) {
    // Add runs on the worker thread; the lock guards ran, which the test reads only after the
    // worker is destroyed and its thread joined.
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  }
  std::mutex mutex;
};

TEST(WorkerThread, RunsInOrderIgnoresStrayMessagesAndStops) {
  TaskLog log;
  auto device = std::make_shared<DeviceRecord>("KEY A", "1", std::vector<std::shared_ptr<CX509Certificate>>{});
  std::weak_ptr<DeviceRecord> watch = device;
  {
    Worker worker(log);
    // Posting before Start is refused and the message dropped.
    EXPECT_FALSE(worker.Post(WM_KEYMGR_SETTRUSTEDSITE));  // not started
    worker.Start();
    EXPECT_TRUE(worker.running());
    EXPECT_TRUE(worker.Post(WM_KEYMGR_SETTRUSTEDSITE));
    EXPECT_TRUE(worker.Post(WM_KEYMGR_STARTUPMESSAGE));
    // POSTIE and 0x1234 have no task; the worker logs them and keeps running.
    EXPECT_TRUE(worker.Post(WM_KEYMGR_POSTIE));  // the window's message: ignored
    EXPECT_TRUE(worker.Post(0x1234));
    EXPECT_TRUE(worker.Post(WM_KEYMGR_CHECKCERTVALID, device));
    // Releasing the test's reference leaves the queued message as the device's only owner.
    device.reset();  // the message keeps the device alive for the task
    EXPECT_TRUE(worker.Post(WM_KEYMGR_CHECKUPDATE));
    EXPECT_TRUE(worker.Post(WM_KEYMGR_UPDATECOMPLETED));
    // Stop queues the quit after the earlier messages, so all of them run first.
    worker.Stop();
    EXPECT_FALSE(worker.running());
    EXPECT_FALSE(worker.Post(WM_KEYMGR_CHECKUPDATE));
  }
  // The order of posting, without the two stray messages.
  const std::vector<std::string> expected{"sites", "report", "cert:KEY A", "update", "completed"};
  EXPECT_EQ(log.ran, expected);
  // The device is freed once its message has been handled, so the worker keeps no lasting
  // reference.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessmoor::app::testing
