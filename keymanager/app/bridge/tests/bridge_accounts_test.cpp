// Who may reach the bridge and where it listens: the owner of each
// connection against the program's account, connections handed over on the
// user's socket, and both loopback addresses or none.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "app/bridge/bridge_server.h"
#include "bridge_fixture.h"
#include "handoff/handoff_message.h"
#include "handoff/tests/loopback_sockets.h"
#include "ws_client.h"

namespace tessmoor::bridge {
namespace {

using bridge_test::BridgeTest;
using bridge_test::WsClient;

constexpr char kPage[] = "http://velk.test:11113";

using namespace handoff::test_sockets;

constexpr uid_t kOtherAccount = 65534;

bool Connects(int family, uint16_t port) { return static_cast<bool>(ConnectTo(handoff::LoopbackEndpoint(family, port))); }

class BridgeAccountsTest : public BridgeTest {
 protected:
  BridgeOptions Options() {
    BridgeOptions options;
    options.port = 0;
    options.pageOrigin = ParseWebOrigin(kPage);
    options.create = RegisteredClasses(count_);
    options.idle = [this] { ++idleCalls_; };
    return options;
  }
  velk::ObjectCount count_;
  int idleCalls_ = 0;
};

// A connection is served only when the kernel names the program's own
// account as its owner (every account for a service); any other is closed
// before anything is answered, the shim's request too.
TEST_F(BridgeAccountsTest, OnlyConnectionsOfTheProgramsAccountAreServed) {
  struct Case {
    const char* name;
    std::optional<uid_t> account;
    int upgrade;
    int shim;
  };
  const Case cases[] = {
      {"the program's account", getuid(), 101, 200},
      {"every account, as a service", std::nullopt, 101, 200},
      {"another account", getuid() + 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOptions options = Options();
    options.account = c.account;
    Bridge bridge(options);
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    idleCalls_ = 0;
    RunClient([&] {
      WsClient page(bridge.port());
      EXPECT_EQ(page.Open(kPage), c.upgrade);
      if (c.upgrade == 101) {
        EXPECT_EQ(page.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
        page.Close();
      }
      WsClient shim(bridge.port());
      EXPECT_EQ(shim.Request("GET", "/velk-bridge.js", {"Host: 127.0.0.1:" + std::to_string(bridge.port())}, false),
                c.shim);
    });
    // Every connection goes, and the bridge says when none is left, after
    // refused ones too: a program started for them ends.
    ServeUntil([&] { return bridge.openConnections() == 0 && bridge.sessionCount() == 0; });
    ServeUntil([&] { return idleCalls_ > 0; });
  }
}

// A connection the kernel holds on a handed-over listener, which the loop
// has not taken yet (the first page of a start by activation, while the
// program is still starting), counts as open: the program does not end
// under it. Taken and closed, the bridge is idle again.
TEST_F(BridgeAccountsTest, AConnectionQueuedOnAListenerCountsAsOpen) {
  const std::string path = root_ + "/" + handoff::kUserSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (const bool handOff : {false, true}) {
    SCOPED_TRACE(handOff ? "the user's hand-off socket" : "a loopback port");
    unlink(path.c_str());
    velk::UniqueFd listener;
    BridgeOptions options = Options();
    if (handOff) {
      listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(listener.get(), 8), 0);
      options.handOffFd = listener.get();
    } else {
      listener = ListenAt(At("127.0.0.1"));
      ASSERT_TRUE(listener);
      options.listenFds = {listener.get()};
    }
    const uint16_t port = handOff ? 0 : PortOf(listener.get());
    Bridge bridge(options);
    listener.release();  // the bridge's now
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    EXPECT_EQ(bridge.openConnections(), 0u);

    velk::UniqueFd client;
    if (handOff) {
      client.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
      client = ConnectTo(handoff::LoopbackEndpoint(AF_INET, port));
      ASSERT_TRUE(client);
    }
    EXPECT_EQ(bridge.openConnections(), 1u);  // the loop has not run: still queued
    client.reset();
    idleCalls_ = 0;
    ServeUntil([&] { return idleCalls_ > 0; });
    EXPECT_EQ(bridge.openConnections(), 0u);
  }
}

// Page connections handed over on the user's socket, as the system's
// hand-off program sends them, pass the same gate; a hand-off naming another
// account and one that is not a hand-off are refused, and the bridge serves
// on.
TEST_F(BridgeAccountsTest, ConnectionsHandedOverOnTheUserSocketPassTheSameGate) {
  const std::string path = root_ + "/" + handoff::kUserSocketName;
  velk::UniqueFd userSocket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(userSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(userSocket.get(), 8), 0);
  BridgeOptions options = Options();
  options.handOffFd = userSocket.release();
  Bridge bridge(options);
  std::string error;
  ASSERT_TRUE(bridge.Start(error)) << error;

  // The port the system's socket would hold: here a listener of the test's,
  // whose accepted connections are handed over.
  const velk::UniqueFd port = ListenAt(At("127.0.0.1"));
  ASSERT_TRUE(port);
  enum class Send { HandOff, Garbage };
  struct Case {
    const char* name;
    uid_t account;
    Send send;
    int status;
  };
  const Case cases[] = {
      {"the program's account", getuid(), Send::HandOff, 101},
      {"another account named", getuid() + 1, Send::HandOff, 0},
      {"no hand-off message", getuid(), Send::Garbage, 0},
      {"the program's account again", getuid(), Send::HandOff, 101},
  };
  RunClient([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::thread system([&] {
        const velk::UniqueFd connection(accept4(port.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const velk::UniqueFd sender(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (c.send == Send::HandOff) {
          EXPECT_EQ(handoff::SendHandOff(sender.get(), connection.get(), c.account), 0);
        } else {
          EXPECT_EQ(write(sender.get(), "GET / HTTP/1.1\r\n", 16), 16);
        }
      });
      WsClient page(PortOf(port.get()));
      EXPECT_EQ(page.Open(kPage), c.status);
      if (c.status == 101) {
        EXPECT_EQ(page.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
        page.Close();
      }
      system.join();
    }
  });
  ServeUntil([&] { return bridge.openConnections() == 0 && bridge.sessionCount() == 0; });
}

// Pages of another account, opened by a child process that becomes that
// account, and kept open (idle) until Release.
class PagesOfAccount {
 public:
  // Opens `count` sessions of the configured page; statuses() tells what
  // each upgrade answered: 'u' upgraded, 'r' refused (503), '?' else.
  PagesOfAccount(uid_t account, uint16_t port, int count) {
    int statuses[2];
    int hold[2];
    if (pipe(statuses) != 0 || pipe(hold) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // Nothing of the test's is kept (another child's end of its pipe
      // would keep that child waiting).
      const unsigned low = static_cast<unsigned>(std::min(statuses[1], hold[0]));
      const unsigned high = static_cast<unsigned>(std::max(statuses[1], hold[0]));
      close_range(3, low - 1, 0);
      close_range(low + 1, high - 1, 0);
      close_range(high + 1, ~0u, 0);
      if (setgroups(0, nullptr) != 0 || setresgid(account, account, account) != 0 ||
          setresuid(account, account, account) != 0) {
        _exit(1);
      }
      std::vector<std::unique_ptr<WsClient>> pages;
      for (int i = 0; i < count; ++i) {
        pages.push_back(std::make_unique<WsClient>(port));
        const int status = pages.back()->Open(kPage);
        const char mark = status == 101 ? 'u' : status == 503 ? 'r' : '?';
        if (write(statuses[1], &mark, 1) != 1) _exit(1);
      }
      char end;
      (void)!read(hold[0], &end, 1);
      _exit(0);
    }
    close(statuses[1]);
    close(hold[0]);
    hold_ = hold[1];
    char mark;
    while (static_cast<int>(statuses_.size()) < count && read(statuses[0], &mark, 1) == 1) statuses_.push_back(mark);
    close(statuses[0]);
  }
  ~PagesOfAccount() { Release(); }
  const std::string& statuses() const { return statuses_; }
  // Closes the pages; true when the child ended well.
  bool Release() {
    if (child_ <= 0) return false;
    close(hold_);
    int status = 0;
    const bool ended = waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child_ = -1;
    return ended;
  }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  std::string statuses_;
};

// A service serves every account's pages, each account with a share of
// the sessions of its own and its own place kept for the configured page:
// an account holding all the page's sessions it may (the 17th is refused)
// leaves another account's page served. When the whole bridge is full, the
// account holding the most gives up its longest idle session to an account
// that holds none.
TEST_F(BridgeAccountsTest, InServiceModeOneAccountsSessionsLeaveAnothersPageServed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  struct Case {
    const char* what;
    size_t maxSessions;
    int othersPages;
    std::string othersStatuses;
    int minePages;  // this account's pages opened before the last account's
  };
  const Case cases[] = {
      {"the default caps", 64, 17, std::string(16, 'u') + "r", 0},
      // Two of four sessions for each account: the third account's page
      // closes the longest idle session of another.
      {"a full bridge", 4, 3, "uur", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeOptions options = Options();
    options.account.reset();
    options.limits.maxSessions = c.maxSessions;
    Bridge bridge(options);
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    RunClient([&] {
      PagesOfAccount other(kOtherAccount, bridge.port(), c.othersPages);
      EXPECT_EQ(other.statuses(), c.othersStatuses);
      std::vector<std::unique_ptr<WsClient>> mine;
      for (int i = 0; i < c.minePages; ++i) {
        mine.push_back(std::make_unique<WsClient>(bridge.port()));
        EXPECT_EQ(mine.back()->Open(kPage), 101) << "this account's page " << i;
      }
      PagesOfAccount third(kOtherAccount - 1, bridge.port(), 1);
      EXPECT_EQ(third.statuses(), "u") << "a third account's page";
      WsClient last(bridge.port());
      if (c.minePages == 0) {
        EXPECT_EQ(last.Open(kPage), 101) << "this account's page";
        EXPECT_EQ(last.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
        last.Close();
      }
      for (auto& page : mine) {
        EXPECT_EQ(page->Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1)
            << "this account's sessions were kept";
        page->Close();
      }
      EXPECT_TRUE(other.Release());
      EXPECT_TRUE(third.Release());
    });
    ServeUntil([&] { return bridge.sessionCount() == 0; });
  }
}

// Listening itself, the bridge holds both loopback addresses on one port or
// serves none, and names who holds the one it could not have.
TEST_F(BridgeAccountsTest, ThePortTakenOnEitherLoopbackAddressIsNotServedAtAll) {
  {
    Bridge bridge(Options());
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    EXPECT_TRUE(Connects(AF_INET, bridge.port()));
    if (HasIpv6Loopback()) {
      EXPECT_TRUE(Connects(AF_INET6, bridge.port()));
    }
  }
  const velk::UniqueFd v4 = ListenAt(At("127.0.0.1"));
  ASSERT_TRUE(v4);
  const uint16_t port = PortOf(v4.get());
  const velk::UniqueFd v6 = ListenAt(At("::1"));
  const uint16_t port6 = v6 ? PortOf(v6.get()) : 0;
  struct Case {
    const char* name;
    uint16_t port;
    int freeFamily;  // where nobody may listen after the refusal
    std::string held;
  };
  std::vector<Case> cases = {{"127.0.0.1 taken", port, AF_INET6, "127.0.0.1:" + std::to_string(port)}};
  if (v6 && !Connects(AF_INET, port6)) {
    cases.push_back({"::1 taken", port6, AF_INET, "[::1]:" + std::to_string(port6)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOptions options = Options();
    options.port = c.port;
    Bridge bridge(options);
    std::string error;
    EXPECT_FALSE(bridge.Start(error));
    EXPECT_EQ(error, c.held + " is held by uid " + std::to_string(getuid()));
    EXPECT_EQ(bridge.portHolders(), std::vector<uid_t>{getuid()});
    EXPECT_FALSE(Connects(c.freeFamily, c.port));  // the other address was let go
  }
}

}  // namespace
}  // namespace tessmoor::bridge
