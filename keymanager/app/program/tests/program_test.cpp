// The tessmoor program driven from outside, as a user or an installer
// starts it: each run gets its own system root (registry written with
// velkreg, the log switched on), emulated tokens through libpcsc-sim and an
// offscreen display. What a run did is read from its exit code, the
// registry, the log and the files under its root.
#include "app/bridge/tests/ws_client.h"
#include "app/program/tests/program_root.h"
#include "app/script/registration.h"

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
#include <sstream>
#include <thread>

extern char** environ;

namespace tessmoor::app::testing {
namespace {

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

// The system unit's commands on the lines named key ("ExecStartPre",
// "ExecStart"), each as its words, the program named by its installed name
// ("tessmoor") replaced with the one built here.
std::vector<std::vector<std::string>> UnitCommands(const std::string& key) {
  std::ifstream unit(TESSMOOR_SYSTEM_UNIT);
  std::vector<std::vector<std::string>> commands;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::vector<std::string> words;
    std::istringstream in(line.substr(key.size() + 1));
    for (std::string word; in >> word;) words.push_back(word == "tessmoor" && words.empty() ? TESSMOOR_PROGRAM : word);
    commands.push_back(std::move(words));
  }
  return commands;
}

// The system unit started after a plain installation (the classes
// registered, as velk-setup registers them), as the service manager starts
// it: its own steps first, as root, then the program with the manager's
// socket. It runs without a display: no tray and no window, serving the
// bridge; it tells its manager READY=1 once started, and SIGTERM (the
// manager's stop) gives STOPPING=1 and the exit code 0.
TEST_F(ProgramTest, TheServiceUnitStartsAfterAPlainInstallationAndStopsOnSigterm) {
  Root root(runtime_.path());
  ASSERT_TRUE(root.Configure());
  ASSERT_EQ(Root::Wait(root.Tessmoor({"/RegServer"})), 0);
  for (const std::vector<std::string>& step : UnitCommands("ExecStartPre")) {
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(Root::Wait(root.Spawn(step[0], std::vector<std::string>(step.begin() + 1, step.end()))), 0) << step[0];
  }
  const std::vector<std::vector<std::string>> start = UnitCommands("ExecStart");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_FALSE(start[0].empty());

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
  const pid_t service = root.Spawn(start[0][0], std::vector<std::string>(start[0].begin() + 1, start[0].end()));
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
