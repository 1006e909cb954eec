/* A stand-in host for the bridge, for tests from outside the process (a
 * real browser): the bridge on a Qt loop over the registered classes of
 * the registry below VELK_ROOT, as the key manager's program serves it.
 *
 *   tessmoor_bridge_host [--port N] [--page ADDRESS] [--answers FILE]
 *
 * The port is N (0: any free one), else the sockets handed over by socket
 * activation, else "BridgePort". The page's origin is "VELKURL" or ADDRESS.
 * The objects' questions are answered from FILE, one line each in turn:
 * "consent" (yes), "deny" (no), "open PATH" (a file chosen); without it, or
 * once it runs out, every question is cancelled.
 * It prints "port N" once it listens and "objects 0" each time the last
 * object goes, and ends on SIGTERM or SIGINT. */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/activation.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/bridge_settings.h"
#include "app/prompter/scripted_prompter.h"
#include "app/script/script_prompter.h"

namespace {

int gSignalPipe[2] = {-1, -1};

// The answers of an answer file; false for a line it does not know.
bool ReadAnswers(const char* path, std::vector<tessmoor::app::ScriptedAnswer>& answers) {
  using tessmoor::app::PromptKind;
  using tessmoor::app::PromptResult;
  using tessmoor::app::ScriptedAnswer;
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line == "consent") {
      answers.push_back(ScriptedAnswer::Of(PromptKind::Consent));
    } else if (line == "deny") {
      answers.push_back(ScriptedAnswer::Cancel(PromptKind::Consent));
    } else if (line.rfind("open ", 0) == 0) {
      answers.push_back(ScriptedAnswer::Of(PromptKind::OpenFile, PromptResult::Ok, line.substr(5)));
    } else if (!line.empty()) {
      return false;
    }
  }
  return true;
}

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string page = "http://velk.test:11113/velkClient/index.htm";
  int port = -1;
  std::vector<tessmoor::app::ScriptedAnswer> answers;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--page") == 0) {
      page = argv[i + 1];
    } else if (std::strcmp(argv[i], "--answers") == 0 && ReadAnswers(argv[i + 1], answers)) {
      continue;
    } else {
      std::fprintf(stderr, "usage: tessmoor_bridge_host [--port N] [--page ADDRESS] [--answers FILE]\n");
      return 2;
    }
  }
  tessmoor::script::BindScriptPrompter(std::make_shared<tessmoor::app::ScriptedPrompter>(std::move(answers)));
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return 1;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  QSocketNotifier stop(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

  const tessmoor::bridge::BridgeSettings settings = tessmoor::bridge::ReadBridgeSettings(page);
  velk::ObjectCount count([] {
    std::printf("objects 0\n");
    std::fflush(stdout);
  });
  tessmoor::bridge::BridgeOptions options;
  if (port < 0) {
    const tessmoor::bridge::ActivationSockets activation = tessmoor::bridge::TakeActivationSockets();
    options.listenFds = activation.pageListeners;
    options.handOffFd = activation.handOffListener;
  }
  options.port = port < 0 ? settings.port : static_cast<uint16_t>(port);
  options.pageOrigin = settings.pageOrigin;
  options.create = tessmoor::bridge::RegisteredClasses(count);
  tessmoor::bridge::Bridge bridge(options);
  std::string error;
  if (!bridge.Start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(bridge.port()));
  std::fflush(stdout);
  const int code = QCoreApplication::exec();
  return code;
}
