// The SKF binding over libpemberx.so, loaded by path, on emulated tokens.
#include "devices/gm_device_proxy.h"
#include "devices/serial_helper.h"
#include "devices/gm_device.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using tessmoor::CDeviceFake;
using tessmoor::CGMDeviceProxy;
using tessmoor::CHaiTaiKeyApi;
using tessmoor::SdkInitArgs;
using tessmoor::CGMDevice;
using namespace std::chrono_literals;

// Two reader names, so two emulated tokens can be present at once.
const std::string kReader(tokensim::testkit::kTokenReader);
const std::string kOtherReader = "QMX CCID KEY 0 01 00";


// Records each reported device's name, event type and whether it came with an open handle; WaitFor
// gives up after 10 s.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::tuple<std::string, uint32_t, bool>> seen;

  static void Callback(std::unique_ptr<CDeviceFake> device, uint32_t type, void* argument) {
    auto* self = static_cast<Events*>(argument);
    std::lock_guard guard(self->lock);
    self->seen.emplace_back(device->DeviceName(), type,
                            static_cast<CGMDevice*>(device.get())->DeviceHandle() != nullptr);
    self->changed.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return seen.size() >= n; });
  }
};

class PemberxBinding : public ::testing::Test {
 protected:
  // Creates the folder that ReaderListings reads Pemberx's kivskflog.log from.
  void SetUp() override { std::filesystem::create_directories(LogFolder()); }
  std::filesystem::path LogFolder() const { return sim_.root() / "c" / "kivlog"; }
  // Counts every occurrence of the readers marker in the whole log, each search resuming one byte
  // past the last hit; a missing log counts as 0.
  size_t ReaderListings() const {
    std::ifstream in(LogFolder() / "kivskflog.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    size_t n = 0;
    for (auto at = log.find("[Kiv_WaitForDevEvent readers]"); at != std::string::npos;
         at = log.find("[Kiv_WaitForDevEvent readers]", at + 1)) {
      ++n;
    }
    return n;
  }
  // Waits until Pemberx's event wait has listed the readers `n` times, so
  // that a change made now is one it compares against.
  void AwaitListing(size_t n) const {
    for (int i = 0; i < 500 && ReaderListings() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(ReaderListings(), n);
  }

  tokensim::testkit::SimFolder sim_;
};

// With two tokens present before Load, GetDevices lists both, each pointing back to this binding;
// names are sorted before comparing, so their order does not matter.
TEST_F(PemberxBinding, ListsEveryPresentToken) {
  sim_.insert(kReader);
  sim_.insert(kOtherReader);
  CGMDeviceProxy proxy("LQT Corvane CSP");
  SdkInitArgs args;
  ASSERT_EQ(proxy.Load(PEMBERX_LIBRARY, "", &args), 0u);
  std::vector<std::unique_ptr<CDeviceFake>> devices;
  ASSERT_EQ(proxy.GetDevices(&devices), 0u);
  std::vector<std::string> names;
  for (const auto& d : devices) {
    names.push_back(d->DeviceName());
    EXPECT_EQ(d->Proxy(), &proxy);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kReader, kOtherReader}));
  EXPECT_EQ(proxy.Unload(), 0u);
}

TEST_F(PemberxBinding, InsertionAndRemovalReachTheCallbackByName) {
  Events events;
  SdkInitArgs args{1, &Events::Callback, &events};
  CGMDeviceProxy proxy("LQT Corvane CSP");
  ASSERT_EQ(proxy.Load(PEMBERX_LIBRARY, "", &args), 0u);

  // The first listing must be taken before the insertion; otherwise the token would already be
  // present when Pemberx compares, and no insertion would be seen.
  AwaitListing(1);
  sim_.insert(kReader);
  ASSERT_TRUE(events.WaitFor(1));
  AwaitListing(2);  // the next wait, after the event was handed on
  ASSERT_TRUE(sim_.remove(kReader));
  ASSERT_TRUE(events.WaitFor(2));
  {
    std::lock_guard guard(events.lock);
    const std::vector<std::tuple<std::string, uint32_t, bool>> expected{
        {kReader, 1, true}, {kReader, 2, false}};
    EXPECT_EQ(events.seen, expected);
  }
  // Pemberx's cancel ends the wait: the stop does not need the 5 seconds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy.Unload(), 0u);
  // This is well under the 5 s that a stop without cancel takes in the scripted tests.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(proxy.IsLoaded());
}

// A serial helper is bound only when the CSP name holds "HaiTai" in that case and a helper path is
// given. Bindings with the same path share one instance, which lives until its last user unloads.
TEST_F(PemberxBinding, SerialHelperOnlyForTheMarkerAndSharedByPath) {
  SdkInitArgs args;
  CGMDeviceProxy first("LQT HaiTai CSP");
  CGMDeviceProxy second("HaiTai");
  CGMDeviceProxy lower("lqt haitai csp");
  CGMDeviceProxy noPath("LQT HaiTai CSP");
  ASSERT_EQ(first.Load(PEMBERX_LIBRARY, SERIAL_HELPER_LIBRARY, &args), 0u);
  ASSERT_EQ(second.Load(PEMBERX_LIBRARY, SERIAL_HELPER_LIBRARY, &args), 0u);
  ASSERT_EQ(lower.Load(PEMBERX_LIBRARY, SERIAL_HELPER_LIBRARY, &args), 0u);
  ASSERT_EQ(noPath.Load(PEMBERX_LIBRARY, "", &args), 0u);
  ASSERT_NE(first.SerialHelper(), nullptr);
  EXPECT_EQ(first.SerialHelper(), second.SerialHelper());
  EXPECT_EQ(lower.SerialHelper(), nullptr);
  EXPECT_EQ(noPath.SerialHelper(), nullptr);
  // Two bindings share one helper, so the count is 1.
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 1u);
  first.Unload();
  // The helper is still held by second.
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 1u);
  second.Unload();
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 0u);
}

}  // namespace
