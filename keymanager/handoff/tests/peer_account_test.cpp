// Who owns the other end of a loopback connection, from both of the
// kernel's socket tables: on every loopback form, for another account, and
// nobody once the other end has closed.
#include "handoff/peer_account.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_sockets.h"
#include "velk/unique_fd.h"

namespace tessmoor::handoff {
namespace {

using namespace test_sockets;

constexpr SocketTable kTables[] = {SocketTable::Netlink, SocketTable::Proc};
const char* Name(SocketTable table) { return table == SocketTable::Netlink ? "sock_diag" : "/proc/net/tcp"; }

// Each loopback form, from either end: the other end is this account's.
TEST(PeerAccount, TheKernelNamesTheOwnerOnEveryLoopbackForm) {
  struct Form {
    const char* name;
    const char* listenOn;
    int clientFamily;
    const char* connectTo;
    bool needsIpv6;
  };
  const Form forms[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1", false},
      {"another address of 127/8", "127.0.0.2", AF_INET, "127.0.0.2", false},
      {"IPv6", "::1", AF_INET6, "::1", true},
      {"IPv4 from an IPv6 socket", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    if (form.needsIpv6 && !HasIpv6Loopback()) continue;  // a machine without IPv6 on loopback
    const velk::UniqueFd listener = ListenAt(At(form.listenOn));
    ASSERT_TRUE(listener);
    const velk::UniqueFd client = ConnectTo(At(form.connectTo, PortOf(listener.get())), form.clientFamily);
    ASSERT_TRUE(client);
    const velk::UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    for (const SocketTable table : kTables) {
      SCOPED_TRACE(Name(table));
      EXPECT_EQ(LoopbackPeerAccount(accepted.get(), table), getuid());
      EXPECT_EQ(LoopbackPeerAccount(client.get(), table), getuid());
    }
    EXPECT_EQ(LoopbackPeerAccount(accepted.get()), getuid());
  }
}

// A connection made by another account is that account's, in both tables.
TEST(PeerAccount, AnotherAccountsConnectionIsThatAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  constexpr uid_t kNobody = 65534;
  const velk::UniqueFd listener = ListenAt(At("127.0.0.1"));
  ASSERT_TRUE(listener);
  const uint16_t port = PortOf(listener.get());
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(1);
    }
    const velk::UniqueFd fd = ConnectTo(At("127.0.0.1", port));
    char c;
    [[maybe_unused]] const ssize_t n = read(hold[0], &c, 1);  // connected until the test lets go
    _exit(fd ? 0 : 2);
  }
  close(hold[0]);
  const velk::UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  for (const SocketTable table : kTables) {
    SCOPED_TRACE(Name(table));
    EXPECT_EQ(LoopbackPeerAccount(accepted.get(), table), kNobody);
  }
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// No account for a connection whose other end has closed (the kernel keeps
// its address pair a while, but no owner to trust), nor for what is no
// connected loopback TCP socket.
TEST(PeerAccount, NoAccountWithoutALiveLoopbackPeer) {
  const velk::UniqueFd listener = ListenAt(At("127.0.0.1"));
  ASSERT_TRUE(listener);
  velk::UniqueFd client = ConnectTo(At("127.0.0.1", PortOf(listener.get())));
  ASSERT_TRUE(client);
  const velk::UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  client.reset();
  char c;
  ASSERT_EQ(read(accepted.get(), &c, 1), 0);  // its close has arrived
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const velk::UniqueFd one(pair[0]), other(pair[1]);
  for (const SocketTable table : kTables) {
    SCOPED_TRACE(Name(table));
    EXPECT_EQ(LoopbackPeerAccount(accepted.get(), table), std::nullopt);
    EXPECT_EQ(LoopbackPeerAccount(listener.get(), table), std::nullopt);
    EXPECT_EQ(LoopbackPeerAccount(one.get(), table), std::nullopt);
    EXPECT_EQ(LoopbackPeerAccount(-1, table), std::nullopt);
  }
}

// The holders of a port: a listener bound to the address itself or to a
// wildcard that takes it; nobody on a port without one.
TEST(PeerAccount, ListenerAccountsNameWhoHoldsAPort) {
  const velk::UniqueFd exact = ListenAt(At("127.0.0.1"));
  const velk::UniqueFd wildcard = ListenAt(At("0.0.0.0"));
  ASSERT_TRUE(exact && wildcard);
  const Endpoint viaWildcard = At("127.0.0.1", PortOf(wildcard.get()));
  const Endpoint ipv6 = At("::1", PortOf(exact.get()));
  velk::UniqueFd closed = ListenAt(At("127.0.0.1"));
  const Endpoint nobody = At("127.0.0.1", PortOf(closed.get()));
  closed.reset();
  for (const SocketTable table : kTables) {
    SCOPED_TRACE(Name(table));
    EXPECT_EQ(ListenerAccounts(At("127.0.0.1", PortOf(exact.get())), table), std::vector<uid_t>{getuid()});
    EXPECT_EQ(ListenerAccounts(viaWildcard, table), std::vector<uid_t>{getuid()});
    EXPECT_EQ(ListenerAccounts(ipv6, table), std::vector<uid_t>{});  // an IPv4 wildcard does not take ::1
    EXPECT_EQ(ListenerAccounts(nobody, table), std::vector<uid_t>{});
  }
}

}  // namespace
}  // namespace tessmoor::handoff
