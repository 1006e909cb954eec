// The tessmoor program driven from outside, as a user or an installer
// starts it: each run gets its own system root (registry written with
// velkreg, the log switched on), emulated tokens through libpcsc-sim and an
// offscreen display. What a run did is read from its exit code, the
// registry, the log and the files under its root.
#include "app/bridge/tests/ws_client.h"
#include "app/script/registration.h"
#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

extern char** environ;

namespace tessmoor::app::testing {
namespace {

using namespace std::chrono_literals;
using testkit::ScratchDir;

constexpr auto kBound = 60s;  // only keeps a broken run from hanging the test
constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\VELK\\VELKUKeyManager";

// One system root with what a run of the program needs; the user's runtime
// folder (where the single-instance lock lives) is given, as roots of one
// user share it.
class Root {
 public:
  explicit Root(std::string runtime) : runtime_(std::move(runtime)) {
    std::filesystem::create_directories(root_.path() + "/c/kmlog");
    std::filesystem::create_directories(root_.path() + "/c/halvex");
  }

  const std::string& path() const { return root_.path(); }

  std::map<std::string, std::string> Environment() const {
    return {{"VELK_ROOT", root_.path()},
            {"TOKENSIM_DIR", tokens_.path()},
            {"LD_LIBRARY_PATH", std::string(VELK_BUILD_DIR) + "/lib/pcsc-sim"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", runtime_},
            {"LANG", "C"}};
  }

  bool Velkreg(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"set"};
    all.insert(all.end(), args.begin(), args.end());
    return Wait(Spawn(VELKREG_TOOL, all)) == 0;
  }
  bool Setting(const std::string& name, const std::string& type, const std::string& data) const {
    return Velkreg({kSettingsKey, name, type, data});
  }
  // The log on, and a device description with both token libraries.
  bool Configure() const {
    const std::string description = std::string(kSettingsKey) + "\\Corvane";
    return Setting("LogEnabled", "dword", "1") && Setting("LogFolder", "sz", "C:\\kmlog") &&
           Velkreg({description, "SDKName", "sz", "Corvane"}) &&
           Velkreg({description, "Manufacturer", "sz", "LQT"}) &&
           Velkreg({description, "DefaultSdkType", "dword", "2"}) &&
           Velkreg({description, "P11Image", "sz", HALVEX_LIBRARY}) &&
           Velkreg({description, "SKFImage", "sz", PEMBERX_LIBRARY}) &&
           Velkreg({description, "CSPName", "sz", "LQT Corvane CSP"}) &&
           Velkreg({"HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730",
                    "SKFPath", "sz", PEMBERX_LIBRARY}) &&
           Setting("BridgePort", "dword", std::to_string(bridgePort_));
  }
  uint16_t bridgePort() const { return bridgePort_; }

  // A factory-fresh token plugged into the emulated reader `reader`.
  bool PlugToken(const std::string& reader, const std::string& label) const {
    return Wait(Spawn(TOKENSIM_TOOL, {"create", tokens_.path() + "/" + reader + ".token", "--label", label})) == 0;
  }

  // Variables set (or, with nullopt, removed) for the runs that follow.
  void SetVariable(const std::string& name, std::optional<std::string> value) { variables_[name] = std::move(value); }

  // handOver: a descriptor the child gets as its fd 3.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int handOver = -1) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : Environment()) env[name] = value;
    for (const auto& [name, value] : variables_) {
      if (value) env[name] = *value;
      else env.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (handOver >= 0) posix_spawn_file_actions_adddup2(&actions, handOver, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  pid_t Tessmoor(const std::vector<std::string>& args = {}) const { return Spawn(TESSMOOR_PROGRAM, args); }

  // The exit code; -1 when it ended by a signal, -2 when it did not end
  // within the bound (it is then killed).
  static int Wait(pid_t pid) {
    if (pid <= 0) return -3;
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (done < 0) return -3;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  static bool Running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  // The logs under the root (UTF-16 or narrow lines), and how often a text
  // occurs in them.
  std::string Log() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  size_t Occurrences(const std::string& text) const {
    const std::string log = Log();
    std::string wide;
    for (char ch : text) wide += std::string{ch, '\0'};
    size_t count = 0;
    for (const std::string& needle : {text, wide}) {
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    }
    return count;
  }
  bool WaitForLog(const std::string& text, size_t count) const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (Occurrences(text) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Every file under the root but the registry's.
  std::set<std::string> FilesOutsideTheRegistry() const {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      const std::string relative = std::filesystem::relative(entry.path(), root_.path()).string();
      if (entry.is_regular_file() && relative.rfind("registry/", 0) != 0) files.insert(relative);
    }
    return files;
  }

 private:
  // A port free when the root is made, so that runs side by side never
  // meet on the bridge's default one.
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  }

  ScratchDir root_;
  ScratchDir tokens_;
  std::string runtime_;
  std::map<std::string, std::optional<std::string>> variables_;
  uint16_t bridgePort_ = FreePort();
};

// One HTTP exchange with the bridge on loopback: the head of the answer
// (up to its blank line), or "" when nothing answers.
std::string AskBridge(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t n = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// Runs `fn` with this process's VELK_ROOT on the given root (the test
// program's own root is put back after).
template <class Fn>
auto InRoot(const Root& root, Fn fn) {
  const char* saved = std::getenv("VELK_ROOT");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("VELK_ROOT", root.path().c_str(), 1);
  auto result = fn();
  if (saved != nullptr) setenv("VELK_ROOT", previous.c_str(), 1);
  return result;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only";
    setenv("VELK_ROOT", own_.path().c_str(), 1);
  }
  ScratchDir own_;
  ScratchDir runtime_;  // the user's runtime folder (0700)
};

TEST_F(ProgramTest, ARegistrationRunWritesItsKeysAndNothingElse) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  const std::set<std::string> before = root.FilesOutsideTheRegistry();
  EXPECT_EQ(InRoot(root, [] { return script::ReadAppIdRegistration().error; }), 2);

  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  EXPECT_EQ(InRoot(root, [] { return script::ReadAppIdRegistration(); }).error, 0);
  // With the log switched on, not one line: the application never started
  // (no devices, tray, worker, report or download), and no file was made.
  EXPECT_EQ(root.FilesOutsideTheRegistry(), before);
  EXPECT_EQ(root.Log(), "");

  ASSERT_EQ(Root::Wait(root.Tessmoor({"-UNREGSERVER"})), 0);
  EXPECT_EQ(InRoot(root, [] { return script::ReadAppIdRegistration(); }).error, 2);
  EXPECT_EQ(root.FilesOutsideTheRegistry(), before);
}

TEST_F(ProgramTest, WithoutTheAppIdRegistrationAStartEndsWithTwo) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  EXPECT_EQ(Root::Wait(root.Tessmoor()), 2);
  EXPECT_EQ(root.Log(), "");
}

// Two users' worth of instances: two system roots. A token plugged in gives
// its balloon; a second start in the first root hands over and ends; SIGTERM (the window's close) ends the
// first with code 0 after its stop, and the other root's instance runs on.
TEST_F(ProgramTest, ASecondStartHandsOverAndClosingEndsOnlyThatInstance) {
  Root first(runtime_.path()), second(runtime_.path());
  for (const Root* root : {&first, &second}) {
    ASSERT_TRUE(root->Configure());
    ASSERT_EQ(Root::Wait(root->Tessmoor({"/RegServer"})), 0);
  }
  const std::string shown = "CVELKApplication::ShowCertDialog";
  const std::string entry = "wWinMain";
  const pid_t a = first.Tessmoor();
  const pid_t b = second.Tessmoor();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The window shown at the start ("Begin!" and "End!").
  ASSERT_TRUE(first.WaitForLog(shown, 2)) << first.Log();
  ASSERT_TRUE(second.WaitForLog(shown, 2));
  EXPECT_TRUE(first.WaitForLog("VELKThreadProc", 1));

  // A token plugged in: its balloon (to the log, as there is no tray).
  ASSERT_TRUE(first.PlugToken("QMX CCID KEY 0 00 00", "PLUGGED"));
  // The label as the token's PKCS#11 field gives it, blank-padded.
  EXPECT_TRUE(first.WaitForLog("UKey PLUGGED" + std::string(25, ' ') + " is inserted!", 1));

  // The second start of the same root: handed over, ended, and the first
  // shows its window again.
  EXPECT_EQ(Root::Wait(first.Tessmoor()), 0);
  EXPECT_TRUE(first.WaitForLog(shown, 4));
  EXPECT_EQ(first.Occurrences(entry), 0u);

  ASSERT_EQ(kill(a, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(a), 0);
  // The first stopped in order: its worker ended and the entry wrote "End!".
  EXPECT_EQ(first.Occurrences(entry), 1u);
  EXPECT_EQ(first.Occurrences("VELKThreadProc"), 2u);
  EXPECT_TRUE(Root::Running(b));

  ASSERT_EQ(kill(b, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(b), 0);
}

// The running program serves pages on its bridge: the shim to any page, the
// upgrade only to the configured page's origin.
TEST_F(ProgramTest, TheRunningProgramServesThePageBridge) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  ASSERT_TRUE(root.Setting("VELKURL", "sz", "http://velk.test:11113/velkClient/index.htm"));
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  const pid_t program = root.Tessmoor();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(root.WaitForLog("Page bridge listens on port " + std::to_string(root.bridgePort()), 1)) << root.Log();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(root.bridgePort()) + "\r\n";
  EXPECT_EQ(AskBridge(root.bridgePort(), "GET /velk-bridge.js HTTP/1.1\r\n" + host + "\r\n").rfind("HTTP/1.1 200", 0),
            0u);
  const std::string upgrade = "GET / HTTP/1.1\r\n" + host +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  EXPECT_EQ(AskBridge(root.bridgePort(), upgrade + "Origin: http://evil.test\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(AskBridge(root.bridgePort(), upgrade + "Origin: http://velk.test:11113\r\n\r\n").rfind("HTTP/1.1 101", 0),
            0u);

  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(program), 0);
}

// Without a display (nothing names one, as under ssh or a user unit without
// the session's variables) a user's start runs without tray and windows
// instead of being ended by Qt, and serves its pages.
TEST_F(ProgramTest, WithoutADisplayTheProgramRunsWithoutWindows) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) root.SetVariable(name, std::nullopt);
  const pid_t program = root.Tessmoor();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(root.WaitForLog("Page bridge listens on port " + std::to_string(root.bridgePort()), 1)) << root.Log();
  EXPECT_EQ(root.Occurrences("No display: running without tray and windows"), 1u);
  EXPECT_EQ(root.Occurrences("CVELKApplication::ShowCertDialog"), 0u);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(program), 0);
}

// "Service" makes the program a service, "RegServer" takes that back, and
// "UnregServer" removes the registration; none of them writes a file (the
// units are installed with the program).
TEST_F(ProgramTest, RegistrationsSwitchBetweenServiceAndLocalServer) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  const std::set<std::string> before = root.FilesOutsideTheRegistry();

  ASSERT_EQ(Root::Wait(root.Tessmoor({"/Service"})), 0);
  EXPECT_TRUE(InRoot(root, [] { return script::ReadAppIdRegistration(); }).asService);
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  EXPECT_FALSE(InRoot(root, [] { return script::ReadAppIdRegistration(); }).asService);
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/Service"})), 0);
  EXPECT_TRUE(InRoot(root, [] { return script::ReadAppIdRegistration(); }).asService);
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/UnregServer"})), 0);
  EXPECT_EQ(InRoot(root, [] { return script::ReadAppIdRegistration(); }).error, 2);
  EXPECT_EQ(root.FilesOutsideTheRegistry(), before);
}

// One datagram from the program on the manager's socket; "" when none came
// within the bound.
std::string ReceiveNotice(int fd) {
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Registered as a service, the program runs without a display: no tray and
// no window, serving the bridge; it tells its manager READY=1 once started,
// and SIGTERM (the manager's stop) gives STOPPING=1 and the exit code 0.
TEST_F(ProgramTest, AServiceTellsItsManagerAndStopsOnSigterm) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/Service"})), 0);

  ScratchDir manager;
  const std::string socketPath = manager.path() + "/notify";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kBound).count(), 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  root.SetVariable("NOTIFY_SOCKET", socketPath);
  for (const char* display : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) root.SetVariable(display, std::nullopt);
  const pid_t service = root.Tessmoor();
  ASSERT_GT(service, 0);
  EXPECT_EQ(ReceiveNotice(notify), "READY=1");
  EXPECT_TRUE(root.WaitForLog("Page bridge listens on port " + std::to_string(root.bridgePort()), 1)) << root.Log();

  ASSERT_EQ(kill(service, SIGTERM), 0);
  EXPECT_EQ(ReceiveNotice(notify), "STOPPING=1");
  EXPECT_EQ(Root::Wait(service), 0);
  close(notify);
  // The application started and stopped (its worker's two lines), without
  // a tray or the main window.
  EXPECT_EQ(root.Occurrences("VELKThreadProc"), 2u);
  EXPECT_EQ(root.Occurrences("No system tray"), 0u);
  EXPECT_EQ(root.Occurrences("ShowCertDialog"), 0u);
}

// Started by socket activation, beside the user's own running instance: it
// does not hand over, serves the bridge on the socket it was given, and ends
// by itself once the page's last object is released.
TEST_F(ProgramTest, AStartByActivationServesItsSocketAndEndsAfterTheLastObject) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  ASSERT_TRUE(root.Setting("VELKURL", "sz", "http://velk.test:11113/velkClient/index.htm"));
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  const pid_t tray = root.Tessmoor();
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(root.WaitForLog("Page bridge listens on port " + std::to_string(root.bridgePort()), 1));

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  // The service manager's hand-over: the socket as fd 3 and LISTEN_PID
  // naming the process that runs the program (the shell execs it).
  root.SetVariable("LISTEN_FDS", "1");
  const pid_t activated = root.Spawn(
      "/bin/sh", {"-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\"", TESSMOOR_PROGRAM}, listener);
  close(listener);
  ASSERT_GT(activated, 0);

  bridge_test::WsClient page(port);
  ASSERT_EQ(page.Open("http://velk.test:11113"), 101);
  const QJsonObject created = page.Call({{"id", 1}, {"op", "create"}, {"progId", "Tessmoor.VELKVersion"}});
  ASSERT_TRUE(created.contains("result")) << QJsonDocument(created).toJson().toStdString();
  EXPECT_TRUE(Root::Running(activated));
  const QJsonObject released =
      page.Call({{"id", 2}, {"op", "release"}, {"object", created["result"].toObject()["object"]}});
  EXPECT_TRUE(released.contains("result")) << QJsonDocument(released).toJson().toStdString();
  page.Close();

  EXPECT_EQ(Root::Wait(activated), 0);
  EXPECT_EQ(root.Occurrences("Page bridge listens on port " + std::to_string(port)), 1u);
  // The user's instance runs on, untouched.
  EXPECT_TRUE(Root::Running(tray));
  ASSERT_EQ(kill(tray, SIGTERM), 0);
  EXPECT_EQ(Root::Wait(tray), 0);
}

}  // namespace
}  // namespace tessmoor::app::testing
