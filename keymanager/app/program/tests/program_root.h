// Test support for the tessmoor program driven from outside: a system root
// with what a run needs (registry written with velkreg, the log switched
// on, emulated tokens through libpcsc-sim, an offscreen display), runs
// spawned with their own environment, and what a run did read back from
// its exit code, its log and the files under its root.
#ifndef TESSMOOR_APP_PROGRAM_TESTS_PROGRAM_ROOT_H
#define TESSMOOR_APP_PROGRAM_TESTS_PROGRAM_ROOT_H

#include "foundation/testkit/log_text.h"
#include "foundation/testkit/openssl_cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessmoor::app::testing {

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
  const std::string& tokens() const { return tokens_.path(); }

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

  // handOver: a descriptor the child gets as its fd 3; output and errors:
  // its stdout and stderr.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int handOver = -1,
              int output = -1, int errors = -1) const {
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
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, 2);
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
  size_t Occurrences(const std::string& text) const { return tessmoor::testing::LogOccurrences(Log(), text); }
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
inline std::string AskBridge(uint16_t port, const std::string& request) {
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

}  // namespace tessmoor::app::testing

#endif
