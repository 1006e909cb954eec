// The tessmoor program driven from outside, as a user or an installer
// starts it: each run gets its own system root (registry written with
// velkreg, the log switched on), emulated tokens through libpcsc-sim and an
// offscreen display. What a run did is read from its exit code, the
// registry, the log and the files under its root.
#include "app/script/registration.h"
#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

  pid_t Spawn(const std::string& program, const std::vector<std::string>& args) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : Environment()) env[name] = value;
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
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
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
  // (no devices, tray, worker, report or download).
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
  EXPECT_TRUE(first.WaitForLog("UKey PLUGGED is inserted!", 1));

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

}  // namespace
}  // namespace tessmoor::app::testing
