// Two accounts on one machine, set up as the package sets them up: the
// system's socket unit holds the bridge port on 127.0.0.1 and ::1 and starts
// tessmoor-handoff for each connection; each account's socket unit holds
// its hand-off socket in /run/user/<uid> and starts that account's tessmoor.
// socket-unit-standin stands in for systemd in both parts. The accounts are
// nobody and daemon, each with a system root, tokens and runtime folder of
// its own; their pages are raw WebSocket clients run as them. Run as root,
// in network and mount namespaces of the test's own: the port is the fixed
// 21113 and /run is private.
#include "app/bridge/tests/ws_client.h"
#include "app/program/tests/program_root.h"
#include "handoff/handoff_message.h"
#include "handoff/tests/loopback_sockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QJsonArray>
#include <cstring>
#include <functional>

namespace tessmoor::app::testing {
namespace {

constexpr uint16_t kPort = 21113;
constexpr char kPageAddress[] = "http://velk.test:11113/velkClient/index.htm";
constexpr char kOrigin[] = "http://velk.test:11113";

// The network and mount namespaces of the test, once per process: loopback
// up, an empty /run with /run/user.
bool EnterNamespaces(std::string& error) {
  static bool entered = false;
  if (entered) return true;
  const auto fail = [&](const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("new network and mount namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail("tmpfs on /run");
  if (mkdir("/run/user", 0755) != 0) return fail("/run/user");
  const velk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return fail("loopback flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return fail("loopback up");
  entered = true;
  return true;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string runtime() const { return "/run/user/" + std::to_string(uid); }
  std::string userSocket() const { return runtime() + "/" + handoff::kUserSocketName; }
};

std::optional<Account> Named(const char* name) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

// Lines a child writes to a pipe, each awaited within the bound.
class Lines {
 public:
  Lines() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_.reset(ends[0]);
      write_.reset(ends[1]);
    }
  }
  int writeEnd() const { return write_.get(); }
  void CloseWriteEnd() { write_.reset(); }
  // The next line starting with prefix (the lines before it are skipped);
  // nothing when none came within the bound.
  std::optional<std::string> Next(const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd watched{read_.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = read(read_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Whether a line starting with prefix has come by now, without waiting.
  bool Seen(const std::string& prefix) {
    pollfd watched{read_.get(), POLLIN, 0};
    char chunk[512];
    while (poll(&watched, 1, 0) > 0) {
      const ssize_t n = read(read_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return buffer_.find(prefix) != std::string::npos;
  }

 private:
  velk::UniqueFd read_, write_;
  std::string buffer_;
};

// A child process acting as an account: it runs fn, hands back fn's text
// and lives on (holding what fn made) until the object goes.
class AsAccount {
 public:
  AsAccount(const Account& account, const std::function<std::string()>& fn) {
    int result[2], hold[2];
    if (pipe2(result, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(result[0]);
      close(hold[1]);
      std::string text = "cannot become the account";
      if (setgroups(0, nullptr) == 0 && setresgid(account.gid, account.gid, account.gid) == 0 &&
          setresuid(account.uid, account.uid, account.uid) == 0) {
        text = fn();
      }
      text += '\n';
      [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
      char c;
      [[maybe_unused]] const ssize_t n = read(hold[0], &c, 1);  // until the object goes
      _exit(0);
    }
    close(result[1]);
    close(hold[0]);
    result_.reset(result[0]);
    hold_.reset(hold[1]);
  }
  ~AsAccount() {
    hold_.reset();
    if (pid_ > 0) Root::Wait(pid_);
  }
  AsAccount(const AsAccount&) = delete;
  AsAccount& operator=(const AsAccount&) = delete;

  std::string Result() {
    std::string text;
    char c;
    pollfd watched{result_.get(), POLLIN, 0};
    while (poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) > 0 &&
           read(result_.get(), &c, 1) == 1 && c != '\n') {
      text += c;
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  velk::UniqueFd result_, hold_;
};

// A page of the account: the upgrade's status and, once upgraded, how many
// tokens its program lists ("101 tokens 1"), or "101 version ..." with
// version set.
std::string PageVisit(bool ipv6, const std::string& origin, bool version = false) {
  bridge_test::WsClient page(kPort, ipv6);
  const int status = page.Open(origin);
  if (status != 101) return std::to_string(status);
  std::string text = "101";
  const auto call = [&](int id, QJsonObject request) {
    request["id"] = id;
    return page.Call(request);
  };
  if (version) {
    const QJsonObject created = call(1, {{"op", "create"}, {"progId", "Tessmoor.VELKVersion"}});
    const QJsonValue object = created["result"].toObject()["object"];
    const QJsonObject got = call(2, {{"op", "invoke"}, {"object", object}, {"dispid", 1}, {"kind", "method"}});
    text += " version " + got["result"].toString().toStdString();
    call(3, {{"op", "release"}, {"object", object}});
  } else {
    const QJsonObject created = call(1, {{"op", "create"}, {"progId", "Tessmoor.VELKDeviceEnum"}});
    const QJsonValue devices = created["result"].toObject()["object"];
    call(2, {{"op", "invoke"}, {"object", devices}, {"dispid", 1}, {"kind", "method"}, {"args", QJsonArray{2, 0}}});
    const QJsonObject count = call(3, {{"op", "invoke"}, {"object", devices}, {"dispid", 2}, {"kind", "get"}});
    text += " tokens " + std::to_string(count["result"].toInt(-1));
  }
  page.Close();
  return text;
}

using namespace handoff::test_sockets;

// Takes address:kPort for a listener; the errno, 0 when it could.
int TryToHold(int family, bool wildcard, velk::UniqueFd& out) {
  const char* address = family == AF_INET ? (wildcard ? "0.0.0.0" : "127.0.0.1") : (wildcard ? "::" : "::1");
  out = ListenAt(At(address, kPort));
  return out ? 0 : errno;
}

// One account's part of the machine: its system root (the installer's
// registry with the page address, tokens), its runtime folder and, when
// started, its socket unit with the tessmoor it starts.
class AccountSide {
 public:
  AccountSide(const Account& account, int tokens) : account_(account), root_(account.runtime()), tokens_(tokens) {}
  ~AccountSide() { StopUnit(); }

  const Root& root() const { return root_; }
  Lines& unitEvents() { return events_; }

  // Everything an installer and a login make, owned by the account.
  ::testing::AssertionResult Prepare() {
    if (mkdir(account_.runtime().c_str(), 0700) != 0 || chown(account_.runtime().c_str(), account_.uid, account_.gid) != 0) {
      return ::testing::AssertionFailure() << "runtime folder " << account_.runtime();
    }
    if (!root_.Configure() || !root_.Setting("VELKURL", "sz", kPageAddress) ||
        !root_.Setting("BridgePort", "dword", std::to_string(kPort)) ||
        Root::Wait(root_.Tessmoor({"/RegServer"})) != 0) {
      return ::testing::AssertionFailure() << "registry of " << root_.path();
    }
    for (int i = 0; i < tokens_; ++i) {
      if (!root_.PlugToken("QMX CCID KEY 0 00 0" + std::to_string(i), "TOKEN" + std::to_string(i))) {
        return ::testing::AssertionFailure() << "token " << i;
      }
    }
    OwnFiles();
    root_.SetVariable("HOME", root_.path());
    return ::testing::AssertionSuccess();
  }

  // A registration run as root, as an administrator makes it (the machine's
  // registry is root's to write); the root's files stay the account's.
  bool Register(const std::string& registration) {
    const bool done = Root::Wait(root_.Tessmoor({registration})) == 0;
    OwnFiles();
    return done;
  }

  // The account's socket unit (run as the account) holding its hand-off
  // socket; true once it listens.
  bool StartUnit() {
    unit_ = AsIt({STANDIN_PROGRAM, "--listen", account_.userSocket(), "--", TESSMOOR_PROGRAM}, events_.writeEnd());
    return unit_ > 0 && events_.Next("listening").has_value();
  }
  void StopUnit() {
    if (unit_ <= 0) return;
    kill(unit_, SIGTERM);
    Root::Wait(unit_);
    unit_ = -1;
  }

  // Variables set for the account's programs run from now on.
  void SetVariable(const std::string& name, const std::string& value) { root_.SetVariable(name, value); }

  // A program run as the account with its root's environment.
  pid_t AsIt(const std::vector<std::string>& command, int output = -1, int errors = -1) const {
    std::vector<std::string> args{"--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
                                  "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return root_.Spawn("/usr/bin/setpriv", args, -1, output, errors);
  }

 private:
  void OwnFiles() {
    for (const std::string& top : {root_.path(), root_.tokens()}) {
      std::error_code ec;
      chown(top.c_str(), account_.uid, account_.gid);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top, ec)) {
        lchown(entry.path().c_str(), account_.uid, account_.gid);
      }
    }
  }

  Account account_;
  Root root_;
  int tokens_;
  Lines events_;
  pid_t unit_ = -1;
};

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "two accounts need root to act as them";
    std::string error;
    if (!EnterNamespaces(error)) {
      // A container may deny namespaces even to root.
      if (errno == EPERM) GTEST_SKIP() << error;
      FAIL() << error;
    }
    setenv("VELK_ROOT", own_.path().c_str(), 1);
    const std::optional<Account> nobody = Named("nobody");
    const std::optional<Account> daemon = Named("daemon");
    ASSERT_TRUE(nobody && daemon);
    first_ = std::make_unique<AccountSide>(*nobody, 1);
    second_ = std::make_unique<AccountSide>(*daemon, 2);
    firstAccount_ = *nobody;
    secondAccount_ = *daemon;
    ASSERT_TRUE(first_->Prepare());
    ASSERT_TRUE(second_->Prepare());
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
    if (system_ > 0) {
      kill(system_, SIGTERM);
      Root::Wait(system_);
    }
    std::error_code ec;
    std::filesystem::remove_all("/run/user", ec);
    std::filesystem::create_directory("/run/user", ec);
  }

  // The system's socket unit on the bridge port; true once it listens.
  // What the hand-off programs log goes to handOffLog().
  bool StartSystemUnit() {
    handOffLog_ = own_.path() + "/handoff.log";
    const velk::UniqueFd log(open(handOffLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    system_ = first_->root().Spawn(STANDIN_PROGRAM,
                                   {"--accept", "--listen", "127.0.0.1:" + std::to_string(kPort), "--listen",
                                    "[::1]:" + std::to_string(kPort), "--", HANDOFF_PROGRAM},
                                   -1, systemEvents_.writeEnd(), log.get());
    return system_ > 0 && systemEvents_.Next("listening").has_value();
  }
  std::string HandOffLog() const {
    std::ifstream in(handOffLog_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ScratchDir own_;
  std::unique_ptr<AccountSide> first_, second_;
  Account firstAccount_, secondAccount_;
  pid_t system_ = -1;
  Lines systemEvents_;
  std::string handOffLog_;
};

// Each account's page, on either loopback address, reaches its own program
// (the tokens it lists are that account's); the other account, writing the
// trusted Origin by hand, reaches only its own program, or nothing while it
// has none; a connection handed to the wrong account's program is refused
// by that program itself.
TEST_F(AccountsTest, EachAccountsPageReachesOnlyItsOwnProgram) {
  ASSERT_TRUE(StartSystemUnit());
  ASSERT_TRUE(first_->StartUnit());

  // The second account has no program yet: its page is closed unanswered,
  // and the first account's program is not started for it.
  EXPECT_EQ(AsAccount(secondAccount_, [] { return PageVisit(false, kOrigin); }).Result(), "0");
  EXPECT_FALSE(first_->unitEvents().Seen("started"));
  EXPECT_NE(HandOffLog().find("(uid " + std::to_string(secondAccount_.uid) + ") not handed over: " +
                              secondAccount_.userSocket() + ": No such file or directory"),
            std::string::npos)
      << HandOffLog();

  EXPECT_EQ(AsAccount(firstAccount_, [] { return PageVisit(false, kOrigin); }).Result(), "101 tokens 1");
  EXPECT_TRUE(first_->unitEvents().Next("started").has_value());
  EXPECT_EQ(AsAccount(firstAccount_, [] { return PageVisit(true, kOrigin); }).Result(), "101 tokens 1");

  ASSERT_TRUE(second_->StartUnit());
  EXPECT_EQ(AsAccount(secondAccount_, [] { return PageVisit(false, kOrigin); }).Result(), "101 tokens 2");
  EXPECT_EQ(AsAccount(secondAccount_, [] { return PageVisit(true, kOrigin); }).Result(), "101 tokens 2");
  EXPECT_TRUE(first_->root().Occurrences("Page bridge serves the connections handed over on the user's socket") >= 1);

  // A connection of the second account handed (as root could) to the first
  // account's program, named as the first account's: refused there.
  velk::UniqueFd listener;
  ASSERT_EQ(TryToHold(AF_INET, false, listener), EADDRINUSE);  // the system's port, held
  listener = ListenAt(At("127.0.0.1"));
  ASSERT_TRUE(listener);
  const uint16_t side = PortOf(listener.get());
  AsAccount intruder(secondAccount_, [side] {
    bridge_test::WsClient page(side);
    return std::to_string(page.Open(kOrigin));
  });
  velk::UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const velk::UniqueFd sender(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un user{};
  user.sun_family = AF_UNIX;
  std::strcpy(user.sun_path, firstAccount_.userSocket().c_str());
  ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&user), sizeof user), 0);
  ASSERT_EQ(handoff::SendHandOff(sender.get(), connection.get(), firstAccount_.uid), 0);
  connection.reset();
  EXPECT_EQ(intruder.Result(), "0");
  EXPECT_TRUE(first_->root().WaitForLog("refused: it belongs to uid " + std::to_string(secondAccount_.uid) +
                                            ", this program to uid " + std::to_string(firstAccount_.uid),
                                        1))
      << first_->root().Log();
}

// With the system's socket unit, no account can take the port on either
// loopback address or the wildcard, so a page's PIN goes to no one else;
// without it, a program started by hand whose port another account holds
// on one address (here [::1], while 127.0.0.1 is free: a program once
// served that alone; the bridge's own tests take each address in turn)
// serves neither and says who holds it.
TEST_F(AccountsTest, ThePortIsNeverTheOtherAccounts) {
  ASSERT_TRUE(StartSystemUnit());
  for (const auto& [family, wildcard] : std::vector<std::pair<int, bool>>{
           {AF_INET, false}, {AF_INET6, false}, {AF_INET, true}, {AF_INET6, true}}) {
    const int family_ = family;
    const bool wildcard_ = wildcard;
    EXPECT_EQ(AsAccount(secondAccount_,
                        [family_, wildcard_] {
                          velk::UniqueFd held;
                          return std::to_string(TryToHold(family_, wildcard_, held));
                        })
                  .Result(),
              std::to_string(EADDRINUSE))
        << "family " << family << (wildcard ? " wildcard" : "");
  }
  kill(system_, SIGTERM);
  ASSERT_EQ(Root::Wait(system_), 0);
  system_ = -1;

  // Where loopback has no IPv6, 127.0.0.1 is the one taken.
  const bool ipv6 = HasIpv6Loopback();
  const int taken = ipv6 ? AF_INET6 : AF_INET;
  const std::string held = ipv6 ? "[::1]:21113" : "127.0.0.1:21113";
  AsAccount impostor(secondAccount_, [taken] {
    velk::UniqueFd port;
    const int err = TryToHold(taken, false, port);
    port.release();  // the child holds the port until it ends
    return std::to_string(err);
  });
  ASSERT_EQ(impostor.Result(), "0");
  const std::string errorsPath = own_.path() + "/tessmoor-errors";
  const velk::UniqueFd errors(open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const pid_t program = first_->AsIt({TESSMOOR_PROGRAM}, -1, errors.get());
  ASSERT_GT(program, 0);
  const std::string said = held + " is held by uid " + std::to_string(secondAccount_.uid);
  EXPECT_TRUE(first_->root().WaitForLog("Page bridge not started: " + said, 1)) << first_->root().Log();
  // The other address was let go: nothing answers there.
  EXPECT_EQ(AsAccount(firstAccount_,
                      [other = !ipv6] {
                        bridge_test::WsClient page(kPort, other);
                        return std::to_string(page.Request("GET", "/velk-bridge.js", {"Host: localhost:21113"}, false));
                      })
                .Result(),
            "0");
  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(program), 0);
  EXPECT_EQ(first_->root().Occurrences("Page bridge not started"), 1u);
  std::ifstream in(errorsPath);
  const std::string stderrText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stderrText.find("tessmoor: web pages cannot reach this program: " + said), std::string::npos)
      << stderrText;
}

// A program started by hand, where no system socket holds the port, listens
// on both loopback addresses itself and serves only its own account: the
// other account's connection, with the trusted Origin written by hand, is
// closed before anything is answered, and logged.
TEST_F(AccountsTest, AProgramStartedByHandServesOnlyItsOwnAccount) {
  const pid_t program = first_->AsIt({TESSMOOR_PROGRAM});
  ASSERT_GT(program, 0);
  ASSERT_TRUE(first_->root().WaitForLog("Page bridge listens on port 21113", 1)) << first_->root().Log();
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    EXPECT_EQ(AsAccount(secondAccount_, [ipv6] { return PageVisit(ipv6, kOrigin); }).Result(), "0");
    EXPECT_EQ(AsAccount(firstAccount_, [ipv6] { return PageVisit(ipv6, kOrigin); }).Result(), "101 tokens 1");
  }
  EXPECT_EQ(first_->root().Occurrences("refused: it belongs to uid " + std::to_string(secondAccount_.uid) +
                                       ", this program to uid " + std::to_string(firstAccount_.uid)),
            2u);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(program), 0);
}

// The machine registered as the service (the registration an administrator
// makes for the service set-up) changes nothing for an account's own
// program, even one whose environment names a service manager: it serves
// its own account only, and the other account's page, with the trusted
// Origin written by hand, is closed unanswered.
TEST_F(AccountsTest, AnAccountsProgramServesOnlyItsAccountWhenTheServiceIsRegistered) {
  ASSERT_TRUE(first_->Register("/Service"));
  first_->SetVariable("NOTIFY_SOCKET", first_->root().path() + "/notify");
  const pid_t program = first_->AsIt({TESSMOOR_PROGRAM});
  ASSERT_GT(program, 0);
  ASSERT_TRUE(first_->root().WaitForLog("Page bridge listens on port 21113", 1)) << first_->root().Log();
  EXPECT_EQ(AsAccount(secondAccount_, [] { return PageVisit(false, kOrigin); }).Result(), "0");
  EXPECT_EQ(AsAccount(firstAccount_, [] { return PageVisit(false, kOrigin); }).Result(), "101 tokens 1");
  EXPECT_EQ(first_->root().Occurrences("refused: it belongs to uid " + std::to_string(secondAccount_.uid) +
                                       ", this program to uid " + std::to_string(firstAccount_.uid)),
            1u);
  EXPECT_EQ(first_->root().Occurrences("Registered as the service, but not started as it: serving uid " +
                                       std::to_string(firstAccount_.uid) + " only"),
            1u);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(program), 0);
}

// An account's program started for a page ends by itself once the page has
// gone, and the next page starts it again.
TEST_F(AccountsTest, AProgramEndsWhenIdleAndTheNextPageStartsItAgain) {
  ASSERT_TRUE(StartSystemUnit());
  ASSERT_TRUE(first_->StartUnit());
  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    const std::string answer = AsAccount(firstAccount_, [] { return PageVisit(false, kOrigin, true); }).Result();
    EXPECT_EQ(answer.rfind("101 version ", 0), 0u) << answer;
    const std::optional<std::string> started = first_->unitEvents().Next("started ");
    ASSERT_TRUE(started.has_value());
    const std::string pid = started->substr(8);
    EXPECT_EQ(first_->unitEvents().Next("ended " + pid), "ended " + pid + " 0");
  }
}

}  // namespace
}  // namespace tessmoor::app::testing
