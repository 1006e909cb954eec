/* tessmoor-handoff: hands one page connection to its user's key manager.
 *
 * The system socket unit "tessmoor-bridge.socket" holds the bridge port on
 * 127.0.0.1 and ::1 from boot, so that no account can take the address
 * pages connect to, and starts this program once per accepted connection
 * (Accept=yes), the connection as fd 3. The program
 *   1. asks the kernel which account owns the other end of the connection
 *      (peer_account.h); a connection without one is closed;
 *   2. becomes that account (it needs root, or to be that account, and
 *      nothing else), so that it reaches only what the account itself may;
 *   3. connects to the account's socket "/run/user/<uid>/tessmoor-bridge.sock"
 *      without waiting, which the user's socket unit "tessmoor.socket"
 *      holds (and starts the user's tessmoor on), checks that the socket is
 *      the account's own, and sends the connection with the account
 *      (handoff_message.h).
 * Nothing is read from the connection and nothing waits on the page or on
 * the user's program, so neither can hold the program; an alarm ends it in
 * any case. Every connection not handed over is logged on stderr (the
 * journal) with its address and account; the page sees a closed
 * connection, the same whichever account it belongs to. Exit code 0 when
 * handed over, else 1. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "handoff/endpoint.h"
#include "handoff/handoff_message.h"
#include "handoff/listen_fds.h"
#include "handoff/peer_account.h"
#include "terminal/help_version.h"
#include "velk/unique_fd.h"

namespace {

using namespace tessmoor::handoff;

constexpr char kRuntimeBase[] = "/run/user/";
// The whole run takes milliseconds; an account lookup through a network
// directory that hangs must not keep the process.
constexpr unsigned kAlarmSeconds = 10;

constexpr const char* kUsage =
    "usage: tessmoor-handoff\n"
    "Run by the system unit \"tessmoor-bridge@.service\" for each connection that\n"
    "\"tessmoor-bridge.socket\" accepts on the bridge port (the connection as fd 3):\n"
    "hands it to the connecting account's own tessmoor through that account's\n"
    "socket \"/run/user/<uid>/tessmoor-bridge.sock\". Not for starting by hand.\n";

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The account's primary group, from its account entry.
bool AccountGroup(uid_t uid, gid_t& gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  gid = found->pw_gid;
  return true;
}

// Becomes uid (with its primary group only); 0 or an errno.
int BecomeAccount(uid_t uid, gid_t gid) {
  if (geteuid() == uid && getuid() == uid) return 0;
  if (geteuid() != 0) return EPERM;
  if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return errno;
  // Root must be out of reach from here on.
  if (uid != 0 && setuid(0) == 0) return EPERM;
  return 0;
}

// Connects to the account's socket without waiting; an errno on failure
// (EACCES, ENOENT, ECONNREFUSED, EAGAIN when its queue is full), EPERM
// when the socket listening there is not the account's.
int ConnectToUser(const std::string& path, uid_t uid, velk::UniqueFd& out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  velk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  ucred listener{};
  socklen_t length = sizeof listener;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0) return errno;
  if (listener.uid != uid) return EPERM;
  out = std::move(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = velk::terminal::AnswerHelpOrVersion(argc, argv, "tessmoor-handoff", kUsage)) {
    return *answered;
  }
  alarm(kAlarmSeconds);
  signal(SIGPIPE, SIG_IGN);
  if (TakeListenFds() != 1 || !IsLoopbackConnection(kFirstListenFd)) {
    Log("Not started by the bridge's socket unit with one loopback connection (Accept=yes)");
    return 1;
  }
  const velk::UniqueFd connection(kFirstListenFd);
  const std::string from = "Connection from " + RemoteEndpoint(connection.get())->Text();

  const std::optional<uid_t> account = LoopbackPeerAccount(connection.get());
  if (!account) {
    Log(from + " refused: the kernel names no owner of its socket");
    return 1;
  }
  const std::string who = from + " (uid " + std::to_string(*account) + ")";
  gid_t gid = 0;
  if (!AccountGroup(*account, gid)) {
    Log(who + " refused: the account has no entry");
    return 1;
  }
  if (const int err = BecomeAccount(*account, gid); err != 0) {
    Log(who + " not handed over: cannot act as the account: " + std::strerror(err));
    return 1;
  }
  const std::string path = kRuntimeBase + std::to_string(*account) + "/" + kUserSocketName;
  velk::UniqueFd user;
  if (const int err = ConnectToUser(path, *account, user); err != 0) {
    Log(who + " not handed over: " + path + ": " +
        (err == EPERM ? std::string("the socket there is not the account's") : std::strerror(err)));
    return 1;
  }
  if (const int err = SendHandOff(user.get(), connection.get(), *account); err != 0) {
    Log(who + " not handed over: " + path + ": " + std::strerror(err));
    return 1;
  }
  return 0;
}
