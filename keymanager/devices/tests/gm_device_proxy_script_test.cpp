// The SKF binding against a partial, scripted library: name walks, events,
// missing exports, the container-type fallback and a stop without cancel.
#include "devices/gm_device_proxy.h"
#include "devices/skf_device_info.h"
#include "devices/skf_error.h"
#include "devices/gm_device.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tessmoor::CDeviceFake;
using tessmoor::CGMDeviceProxy;
using tessmoor::SdkInitArgs;
using tessmoor::SkfEntryPoints;
using tessmoor::CGMDevice;
using namespace std::chrono_literals;

// Uppercase hex, high nibble first, two digits per byte, since script lines carry raw bytes this
// way; for example "K\0" becomes "4B00".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Events the binding handed on: name, type, connected.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::tuple<std::string, uint32_t, bool>> seen;

  // Takes ownership of each reported device, which is destroyed on return, and records its name,
  // the event type and whether it came with an open device handle.
  static void Callback(std::unique_ptr<CDeviceFake> device, uint32_t type, void* argument) {
    auto* self = static_cast<Events*>(argument);
    auto* gm = static_cast<CGMDevice*>(device.get());
    std::lock_guard guard(self->lock);
    self->seen.emplace_back(device->DeviceName(), type, gm->DeviceHandle() != nullptr);
    self->changed.notify_all();
  }
  // True once at least n events are recorded, false if the limit (5 s by default) passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return seen.size() >= n; });
  }
};


// Each test gets its own folder holding the script the scripted library answers from and the log
// of calls it writes.
class ScriptedSkf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests from sharing a script or
    // log.
    dir_ = std::filesystem::temp_directory_path() /
           ("skf-script-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // These are set before any Load in the test, so every binding made here uses these two files.
    setenv("VELK_SKF_SCRIPT", (dir_ / "script").c_str(), 1);
    setenv("VELK_SKF_SCRIPT_LOG", (dir_ / "log").c_str(), 1);
    // Truncates or creates the script, so a test starts with no scripted answers.
    std::ofstream(dir_ / "script").flush();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Appends one script line; lines added after Load still take effect, as the container-type and
  // event tests show.
  void Script(const std::string& line) { std::ofstream(dir_ / "script", std::ios::app) << line << '\n'; }
  // Counts log lines exactly equal to what; a missing log counts as 0.
  size_t LogCount(const std::string& what) const {
    std::ifstream in(dir_ / "log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == what;
    return n;
  }
  // Names of the devices GetDevices returned, in its order; the result code goes to rc when one is
  // given.
  std::vector<std::string> List(CGMDeviceProxy& proxy, uint32_t* rc = nullptr) {
    std::vector<std::unique_ptr<CDeviceFake>> devices;
    const uint32_t result = proxy.GetDevices(&devices);
    if (rc != nullptr) *rc = result;
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d->DeviceName());
    return names;
  }

  std::filesystem::path dir_;
};

TEST_F(ScriptedSkf, MissingExportsAnswerNotSupportedAndContainerTypeFallsBack) {
  CGMDeviceProxy proxy("Test CSP");
  SdkInitArgs args;
  ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  // The library lacks the cancel export, which the stop test below depends on.
  EXPECT_FALSE(proxy.Has(&SkfEntryPoints::SKF_CancelWaitForDevEvent));
  HAPPLICATION app = nullptr;
  char name[] = "APP";
  int device = 0;
  // SKF_OpenApplication is missing too: Call returns SAR_NOTSUPPORTYETERR without touching app,
  // and ConvertSkfError maps that code to 0x81000005.
  const ULONG rc = proxy.Call(&SkfEntryPoints::SKF_OpenApplication, &device, name, &app);
  EXPECT_EQ(rc, SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(tessmoor::ConvertSkfError(rc), 0x81000005u);
  EXPECT_EQ(app, nullptr);

  Script("contype 1");
  ULONG type = 0;
  // SKF_GetContainerType is missing, yet Call succeeds by asking for the container property
  // instead, once according to the log, and hands back the scripted 1.
  EXPECT_EQ(proxy.Call(&SkfEntryPoints::SKF_GetContainerType, nullptr, &type), 0u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(LogCount("GetConProperty"), 1u);
  proxy.Unload();
  // After Unload, SKF_EnumDev answers SAR_NOTSUPPORTYETERR, as a missing export would.
  EXPECT_EQ(proxy.Call(&SkfEntryPoints::SKF_EnumDev, TRUE, nullptr, &type), SAR_NOTSUPPORTYETERR);
}

TEST_F(ScriptedSkf, NameWalks) {
  struct Case {
    const char* what;
    ULONG reported;
    std::string bytes;
    std::vector<std::string> names;
  };
  using namespace std::string_literals;
  // Each case scripts the length the enumeration reports and its bytes. Lengths 1 and 2 give no
  // names. A lone empty name is skipped, but an empty name followed by another NUL ends the walk.
  // A length beyond the data still stops at the data's end.
  const Case cases[] = {
      {"length 1", 1, "A\0\0"s, {}},
      {"length 2", 2, "AB\0\0"s, {}},
      {"one name", 6, "KEY1\0\0"s, {"KEY1"}},
      {"two names", 11, "KEY1\0KEY2\0\0"s, {"KEY1", "KEY2"}},
      {"empty name then a name", 7, "\0KEY2\0\0"s, {"KEY2"}},
      {"empty name between names", 12, "KEY1\0\0KEY3\0\0"s, {"KEY1", "KEY3"}},
      {"empty name then zero ends the walk", 13, "KEY1\0\0\0KEY3\0\0"s, {"KEY1"}},
      {"reported past the data", 1000, "KEY1\0KEY2\0"s, {"KEY1", "KEY2"}},
      // Read within the 1024-byte buffer; a device keeps 255 characters.
      {"reported past the buffer", 5000, std::string(1100, 'N'), {std::string(255, 'N')}},
  };
  for (const Case& c : cases) {
    // The script is overwritten and a fresh binding is loaded for each case.
    std::ofstream(dir_ / "script") << "enum " << c.reported << ' ' << Hex(c.bytes) << '\n';
    CGMDeviceProxy proxy("Test CSP");
    SdkInitArgs args;
    ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
    uint32_t rc = 1;
    EXPECT_EQ(List(proxy, &rc), c.names) << c.what;
    EXPECT_EQ(rc, 0u) << c.what;
  }
}

// A failing enumeration returns no devices, and GetDevices hands back the scripted code converted
// to 0x8100004E.
TEST_F(ScriptedSkf, FailingEnumerationListsNothing) {
  Script("enum-fail 0A000023");
  CGMDeviceProxy proxy("Test CSP");
  SdkInitArgs args;
  ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  uint32_t rc = 0;
  EXPECT_TRUE(List(proxy, &rc).empty());
  EXPECT_EQ(rc, 0x8100004Eu);
}

TEST_F(ScriptedSkf, EventsReachTheCallbackWithoutPhantomNames) {
  using namespace std::string_literals;
  Script("event 1 " + Hex("KEY-LONG-NAME-0001\0"s));
  Script("event 2 " + Hex("K2\0"s));                // shorter: no tail of the first
  Script("event 3 " + Hex("IGNORED\0"s));           // not an insertion or removal
  Script("event 1 " + Hex("\0"s));                  // empty name
  Script("event 1 " + Hex("BAD-KEY\0"s));           // cannot be connected
  Script("event 2 " + Hex("K3\0K4\0\0"s));          // two names in one answer
  // Only four of the six events reach the callback. Type 3, the empty name and the insertion that
  // cannot be connected are dropped. The removal naming two devices gives one report for each, and
  // only the insertion carries an open handle.
  Events events;
  SdkInitArgs args{1, &Events::Callback, &events};
  CGMDeviceProxy proxy("Test CSP");
  ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  ASSERT_TRUE(events.WaitFor(4));
  // Every scripted wait answered, and nothing more reported.
  for (int i = 0; i < 100 && LogCount("wait-return") < 6; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard guard(events.lock);
    const std::vector<std::tuple<std::string, uint32_t, bool>> expected{
        {"KEY-LONG-NAME-0001", 1, true}, {"K2", 2, false}, {"K3", 2, false}, {"K4", 2, false}};
    EXPECT_EQ(events.seen, expected);
  }
  // A failing wait ends the thread: later events are not reported.
  Script("wait-fail 0A000001");
  Script("event 1 " + Hex("LATE\0"s));
  for (int i = 0; i < 100 && LogCount("wait-return") < 7; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  // Seven returns: the six events and the failing wait; the late event is never waited for.
  EXPECT_EQ(LogCount("wait-return"), 7u);
  EXPECT_EQ(events.seen.size(), 4u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy.Unload(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the thread had ended
}

// Without a cancel export, Unload waits at least 5 s for the blocked event thread, reports the
// binding unloaded anyway and leaves the library mapped. Once the binding is destroyed, a scripted
// event still ends the wait once but reaches no callback.
TEST_F(ScriptedSkf, UnloadWithoutCancelLeavesABlockedThreadAndItsLibrary) {
  Events events;
  SdkInitArgs args{1, &Events::Callback, &events};
  auto proxy = std::make_unique<CGMDeviceProxy>("Test CSP");
  ASSERT_EQ(proxy->Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  // Waits until the library logs a wait, so Unload meets a thread already blocked inside it.
  for (int i = 0; i < 100 && LogCount("wait") < 1; ++i) std::this_thread::sleep_for(10ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy->Unload(), 0u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_FALSE(proxy->IsLoaded());
  // Still mapped: the thread is inside it.
  void* still = dlopen(SKF_SCRIPT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr) dlclose(still);

  proxy.reset();  // the binding is gone; the thread must not reach it
  using namespace std::string_literals;
  Script("event 1 " + Hex("AFTER\0"s));
  for (int i = 0; i < 200 && LogCount("wait-return") < 1; ++i) std::this_thread::sleep_for(10ms);
  // The blocked wait returned once, after the binding was gone.
  EXPECT_EQ(LogCount("wait-return"), 1u);
  std::this_thread::sleep_for(100ms);
  std::lock_guard guard(events.lock);
  EXPECT_TRUE(events.seen.empty());
}

// A 64-character manufacturer reads back as 65 bytes ending in a NUL. A null buffer only yields
// that length, and a 100-byte buffer is written through the NUL and no further.
TEST_F(ScriptedSkf, ManufacturerIsReadWithinItsField) {
  Script("manufacturer " + std::string(64, 'M'));
  CGMDeviceProxy proxy("Test CSP");
  SdkInitArgs args;
  ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  tessmoor::SkfDeviceInfo info;
  int handle = 0;
  ASSERT_EQ(info.Read(proxy, &handle, "KEY"), 0u);
  uint32_t length = 0;
  EXPECT_EQ(info.GetManufacturer(nullptr, &length), 0u);
  EXPECT_EQ(length, 65u);
  std::string out(100, '#');
  length = 100;
  EXPECT_EQ(info.GetManufacturer(reinterpret_cast<uint8_t*>(out.data()), &length), 0u);
  EXPECT_EQ(length, 65u);
  EXPECT_EQ(out.substr(0, 65), std::string(64, 'M') + '\0');
  EXPECT_EQ(out[65], '#');
}

// Load rejects an empty or null library path and null arguments with 0x81000004, and returns 126
// for a library that does not exist while staying unloaded. GetDevices fails until a Load
// succeeds, after which GetDllName gives the path.
TEST_F(ScriptedSkf, LoadArguments) {
  CGMDeviceProxy proxy("Test CSP");
  SdkInitArgs args;
  EXPECT_EQ(proxy.Load("", "", &args), 0x81000004u);
  EXPECT_EQ(proxy.Load(nullptr, "", &args), 0x81000004u);
  EXPECT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", nullptr), 0x81000004u);
  EXPECT_EQ(proxy.Load((dir_ / "missing.so").c_str(), "", &args), 126u);
  EXPECT_FALSE(proxy.IsLoaded());
  std::vector<std::unique_ptr<CDeviceFake>> devices;
  EXPECT_EQ(proxy.GetDevices(&devices), 0x8100000Bu);  // no library bound
  ASSERT_EQ(proxy.Load(SKF_SCRIPT_LIBRARY, "", &args), 0u);
  EXPECT_EQ(proxy.GetDllName(), SKF_SCRIPT_LIBRARY);
}

}  // namespace
