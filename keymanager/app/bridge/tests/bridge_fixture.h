// Test support for the bridge: a fresh system root, the Qt loop on the
// test's thread, a client run on a thread of its own meanwhile, and a
// bridge of the test's own.
#ifndef TESSMOOR_APP_BRIDGE_TESTS_BRIDGE_FIXTURE_H
#define TESSMOOR_APP_BRIDGE_TESTS_BRIDGE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/bridge/bridge_server.h"
#include "app/bridge/origin_gate.h"
#include "velk/registry.h"

namespace bridge_test {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "tessmoor_bridge_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bridge-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("VELK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs client on its own thread while this thread serves the loop.
  static void RunClient(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      client();
      done = true;
      QMetaObject::invokeMethod(&App(), [] {}, Qt::QueuedConnection);  // wakes the loop
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    thread.join();
  }
  // Serves the loop until condition holds.
  static void ServeUntil(const std::function<bool()>& condition) {
    while (!condition()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
  }
  // The same for at most `limit` (a guard, not a timing check); whether
  // condition came to hold.
  static bool ServeWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
  }

  static void SetDword(VELK_HKEY root, const std::string& path, const char* name, uint32_t value) {
    VELK_HKEY key = nullptr;
    ASSERT_EQ(velk_reg_create_key(root, path.c_str(), VELK_KEY_ALL_ACCESS, &key), VELK_ERROR_SUCCESS) << path;
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    EXPECT_EQ(velk_reg_set_value(key, name, VELK_REG_DWORD, data, 4), VELK_ERROR_SUCCESS);
    velk_reg_close_key(key);
  }
  static void SetString(VELK_HKEY root, const std::string& path, const char* name, const std::string& value,
                        bool withZero = true) {
    VELK_HKEY key = nullptr;
    ASSERT_EQ(velk_reg_create_key(root, path.c_str(), VELK_KEY_ALL_ACCESS, &key), VELK_ERROR_SUCCESS) << path;
    EXPECT_EQ(velk_reg_set_value(key, name, VELK_REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                                 static_cast<uint32_t>(value.size() + (withZero ? 1 : 0))),
              VELK_ERROR_SUCCESS);
    velk_reg_close_key(key);
  }

  std::string root_;
};

// The configured page of BridgeServerTest's bridges.
inline constexpr char kPage[] = "http://velk.test:11113";

// A bridge of the test's own on a free port, for the configured page kPage.
class BridgeServerTest : public BridgeTest {
 protected:
  void StartBridge(tessmoor::bridge::ObjectFactory factory, tessmoor::bridge::BridgeLimits limits = {}) {
    tessmoor::bridge::BridgeOptions options;
    options.port = 0;
    options.pageOrigin = tessmoor::bridge::ParseWebOrigin(kPage);
    options.create = std::move(factory);
    options.limits = limits;
    bridge_ = std::make_unique<tessmoor::bridge::Bridge>(options);
    std::string error;
    ASSERT_TRUE(bridge_->Start(error)) << error;
  }
  void TearDown() override {
    if (bridge_) ServeUntil([&] { return bridge_->sessionCount() == 0; });
    bridge_.reset();
    BridgeTest::TearDown();
  }
  uint16_t port() const { return bridge_->port(); }
  // The domains as trusted sites of the user's zone map.
  static void TrustSites(std::initializer_list<const char*> domains) {
    const std::string zoneMap = tessmoor::bridge::kZoneMapKey;
    for (const char* domain : domains) {
      SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\" + domain, "*", 2);
    }
  }

  velk::ObjectCount count_;
  std::unique_ptr<tessmoor::bridge::Bridge> bridge_;
};

}  // namespace bridge_test

#endif
