// A page's connection at its bounds: a page that does not read what it is
// sent, a message that stops arriving, a close the page starts, and close
// frames as RFC 6455 has them.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/bridge_server.h"
#include "bridge_fixture.h"
#include "ws_client.h"

namespace tessmoor::bridge {
namespace {

using bridge_test::kPage;
using bridge_test::WsClient;

constexpr auto kGuard = std::chrono::seconds(30);
const QJsonObject kTypelib{{"id", 1}, {"op", "typelib"}};

class PageConnectionTest : public bridge_test::BridgeServerTest {
 protected:
  // The most the bridge's ledger of page bytes held, sampled as the loop
  // runs.
  void WatchPageBytes() {
    sampler_ = std::make_unique<QTimer>();
    QObject::connect(sampler_.get(), &QTimer::timeout, [this] {
      mostPageBytes_ = std::max<qint64>(mostPageBytes_, bridge_->pageBytes());
    });
    sampler_->start(1);
  }
  std::unique_ptr<QTimer> sampler_;
  std::atomic<qint64> mostPageBytes_{0};
};

// A page that sends pings and reads none of the pongs: what waits to be
// written to it is charged to its share, it is read no more once that
// passes maxUnsentBytes (its sends then stop going through), and it is
// closed when it stays so; another page is answered meanwhile.
TEST_F(PageConnectionTest, APageThatReadsNothingIsReadNoMoreAndClosed) {
  BridgeLimits limits;
  limits.maxUnsentBytes = 64 * 1024;
  limits.stallMs = 300;
  limits.closeGraceMs = 300;
  StartBridge(RegisteredClasses(count_), limits);
  WatchPageBytes();
  constexpr long kPings = 1000000;
  std::atomic<long> sent{0};
  std::atomic<bool> stopped{false};
  RunClient([&] {
    WsClient flooder(port());
    flooder.SetReceiveBuffer(4096);
    WsClient other(port());
    ASSERT_EQ(flooder.Open(kPage), 101);
    ASSERT_EQ(other.Open(kPage), 101);
    std::thread flood([&] {
      std::string batch;
      for (int i = 0; i < 1000; ++i) batch += WsClient::Frame(0x9, "ping ping ping ping ping ping ping");
      while (sent < kPings) {
        if (!flooder.SendRaw(batch)) {
          stopped = true;
          return;
        }
        sent += 1000;
      }
    });
    while (sent < 20000 && !stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(other.Call(kTypelib).value("id").toInt(), 1);
    flood.join();
    other.Close();
  });
  EXPECT_TRUE(stopped) << sent << " pings went through";
  EXPECT_LT(sent, kPings);
  ASSERT_TRUE(ServeWithin([&] { return bridge_->sessionCount() == 0; }, kGuard));
  // It held what waited for it, up to the bound and one pong past it, with
  // the other page's answer.
  EXPECT_GT(mostPageBytes_, limits.maxUnsentBytes);
  EXPECT_LE(mostPageBytes_, limits.maxUnsentBytes + 256 * 1024);
  EXPECT_EQ(bridge_->pageBytes(), 0);
}

// A page that reads its answers late is read again once it has taken them:
// every ping of a flood is answered, in order, and the session stays.
TEST_F(PageConnectionTest, APageThatReadsLateIsReadAgain) {
  BridgeLimits limits;
  limits.maxUnsentBytes = 64 * 1024;
  StartBridge(RegisteredClasses(count_), limits);
  WatchPageBytes();
  constexpr int kPings = 200000;
  RunClient([&] {
    WsClient page(port());
    page.SetReceiveBuffer(4096);
    ASSERT_EQ(page.Open(kPage), 101);
    std::thread flood([&] {
      std::string batch;
      for (int i = 0; i < 1000; ++i) batch += WsClient::Frame(0x9, "ping ping ping ping ping ping ping");
      for (int sent = 0; sent < kPings && page.SendRaw(batch); sent += 1000) {
      }
    });
    // It begins to read only once the bridge has stopped reading it.
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (mostPageBytes_ <= limits.maxUnsentBytes && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(mostPageBytes_, limits.maxUnsentBytes) << "the bridge never stopped reading";
    // (When a pong fails to come, the bridge has closed the page: the flood
    // ends too.)
    for (int pongs = 0; pongs < kPings; ++pongs) {
      const std::optional<std::pair<int, std::string>> frame = page.ReadFrame();
      if (!frame || frame->first != 0xA) {
        ADD_FAILURE() << pongs << " pongs came";
        break;
      }
    }
    flood.join();
    EXPECT_EQ(page.Call(kTypelib).value("id").toInt(), 1);
    page.Close();
  });
}

// A close the page starts, in the middle of a message and with answers it
// has not read, releases the message's charge at once, and the connection
// is cut off once the page has not taken the close in closeGraceMs.
TEST_F(PageConnectionTest, AClosePageStartsEndsTheConnectionAsTheBridgesOwn) {
  BridgeLimits limits;
  limits.maxUnsentBytes = 64 * 1024 * 1024;
  limits.closeGraceMs = 300;
  StartBridge(RegisteredClasses(count_), limits);
  WsClient page(port());
  page.SetReceiveBuffer(4096);
  RunClient([&] {
    ASSERT_EQ(page.Open(kPage), 101);
    // Each answered with its unknown op named: 256 KiB, 4 MiB in all, more
    // than the kernel's buffers take.
    const std::string request = R"({"id":1,"op":")" + std::string(256 * 1024, 'x') + R"("})";
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(page.SendText(request));
  });
  // Its answers wait, unread, with the bridge.
  ASSERT_TRUE(ServeWithin([&] { return bridge_->queuedCalls() == 0 && bridge_->pageBytes() > 512 * 1024; }, kGuard));
  ASSERT_TRUE(page.SendFrame(0x1, std::string(1000, 'x'), false));
  ASSERT_TRUE(page.SendFrame(0x8, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(ServeWithin([&] { return bridge_->openConnections() == 0; }, kGuard));
  EXPECT_EQ(bridge_->sessionCount(), 0u);
  EXPECT_EQ(bridge_->pageBytes(), 0);
}

// Headers of large messages whose bytes never come, from 16 sessions of a
// site and 16 of the page (the page's cap): each is dropped after stallMs
// with its charge and its page told (1008), and the page gets a session
// again and is answered.
TEST_F(PageConnectionTest, AMessageThatStopsArrivingIsDroppedAndThePageGetsIn) {
  TrustSites({"a.test"});
  BridgeLimits limits;
  limits.stallMs = 300;
  StartBridge(RegisteredClasses(count_), limits);
  std::vector<std::unique_ptr<WsClient>> stalled;
  RunClient([&] {
    for (const char* origin : {"http://a.test", kPage}) {
      for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<WsClient>(port()));
        ASSERT_EQ(stalled.back()->Open(origin), 101);
        ASSERT_TRUE(stalled.back()->SendRaw(WsClient::Frame(0x1, "", true, true, 180ull * 1024 * 1024)));
      }
    }
    const auto end = std::chrono::steady_clock::now() + kGuard;
    int status = 0;
    std::unique_ptr<WsClient> page;
    while (status != 101 && std::chrono::steady_clock::now() < end) {
      page = std::make_unique<WsClient>(port());
      status = page->Open(kPage);
      if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status, 101);
    EXPECT_EQ(page->Call(kTypelib).value("id").toInt(), 1);
    for (const auto& client : stalled) {
      EXPECT_FALSE(client->ReadText());
      EXPECT_EQ(client->closeCode(), kClosePolicy);
    }
    page->Close();
  });
  EXPECT_TRUE(ServeWithin([&] { return bridge_->sessionCount() == 0; }, kGuard));
  EXPECT_EQ(bridge_->pageBytes(), 0);
}

// A close frame is answered with its code when it has none, or an allowed
// one with a UTF-8 reason; one byte of payload, a code not allowed on the
// wire or a reason that is not UTF-8 closes with 1002 (1007 for the reason).
TEST_F(PageConnectionTest, CloseFramesAreAnsweredAsRfc6455Has) {
  StartBridge(RegisteredClasses(count_));
  auto code = [](int value, std::string reason = {}) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)} + reason;
  };
  struct Case {
    std::string payload;
    int answered;
  };
  const std::vector<Case> cases = {
      {"", 1000},
      {"\x03", 1002},
      {code(1000), 1000},
      {code(1001, "going away"), 1001},
      {code(1003), 1003},
      {code(1007), 1007},
      {code(1014), 1014},
      {code(3000), 3000},
      {code(4999, "caf\xc3\xa9"), 4999},
      {code(0), 1002},
      {code(999), 1002},
      {code(1004), 1002},
      {code(1005), 1002},
      {code(1006), 1002},
      {code(1015), 1002},
      {code(1016), 1002},
      {code(2999), 1002},
      {code(5000), 1002},
      {code(65535), 1002},
      {code(1000, "\xff"), 1007},
      {code(1000, "\xed\xa0\x80"), 1007},
      {code(1000, "caf\xc3"), 1007},
  };
  RunClient([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.payload));
      WsClient page(port());
      ASSERT_EQ(page.Open(kPage), 101);
      ASSERT_TRUE(page.SendFrame(0x8, c.payload));
      EXPECT_FALSE(page.ReadText());
      EXPECT_EQ(page.closeCode(), c.answered);
    }
  });
}

}  // namespace
}  // namespace tessmoor::bridge
