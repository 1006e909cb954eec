// tessmoor: the key manager's tray program. A registration switch does its
// registration and nothing else; an ordinary start needs the AppID
// registration, hands over to a running instance of the same user and
// system root, and otherwise runs the application on the Qt main loop until
// Exit, SIGTERM or SIGINT.
#include "app/application/velk_application.h"
#include "app/bridge/activation.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/bridge_settings.h"
#include "app/process/single_instance.h"
#include "app/process/start_mode.h"
#include "app/script/registration.h"
#include "app/script/script_prompter.h"
#include "app/tasks/servers.h"
#include "app/tray/desktop_tray.h"
#include "app/ui/qt_prompter.h"
#include "foundation/support/trace.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace {

using namespace tessmoor;
using namespace tessmoor::app;

constexpr const char* kTag = "wWinMain";
constexpr const char* kBridgeTag = "PageBridge";

std::string OwnPath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int Register(Registration registration, const std::string& self) {
  switch (registration) {
    case Registration::RegServer:
      return script::RegServer(self);
    case Registration::UnregServer:
      return script::UnregServer();
    case Registration::RegServerPerUser:
      return script::RegServerPerUser(self);
    case Registration::UnregServerPerUser:
      return script::UnregServerPerUser();
    case Registration::Service:
      return script::RegisterServiceServer(self);
    case Registration::None:
      break;
  }
  return 0;
}

// SIGTERM and SIGINT close the application on the main loop.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

bool CatchSignals() {
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const StartMode mode = ParseStartMode(args);
  const std::string self = OwnPath();
  // A registration run touches nothing but its keys.
  if (!mode.runsApplication()) return Register(mode.registration, self);

  // A program that was never registered does not run.
  if (const script::AppIdRegistration registration = script::ReadAppIdRegistration(); registration.error != 0) {
    return registration.error;
  }

  std::unique_ptr<SingleInstance> instance;
  const SingleInstance::Outcome outcome = SingleInstance::Acquire(instance);
  if (outcome == SingleInstance::Outcome::HandedOver) return 0;

  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  // The log is opened by the start itself, so this line is written only
  // where the log was opened before (never, in this program).
  KM_TRACE_BEGIN(kTag);

  const Language language = brevlift::UserLanguage();
  // One prompter for the application's dialogs and the scripting objects'.
  const auto prompter = std::make_shared<QtPrompter>(language);
  script::BindScriptPrompter(prompter);
  DesktopOpener opener;
  ApplicationServices services;
  services.language = language;
  services.makeTray = [language](TrayHandlers handlers) -> std::unique_ptr<Tray> {
    return std::make_unique<DesktopTray>(language, std::move(handlers));
  };
  services.prompter = prompter.get();
  services.opener = &opener;
  services.programFolder = FolderOf(self);
  // Queued, so that a quit asked for during the start ends the loop once it
  // runs.
  services.quit = [&qt](int code) {
    QMetaObject::invokeMethod(&qt, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  };
  CVELKApplication application(std::move(services));

  std::unique_ptr<QSocketNotifier> handOver;
  if (instance) {
    handOver = std::make_unique<QSocketNotifier>(instance->listenFd(), QSocketNotifier::Read);
    QObject::connect(handOver.get(), &QSocketNotifier::activated, &application, [&] {
      if (instance->TakeHandOver()) application.ShowCertDialog();
    });
  }
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (CatchSignals()) {
    signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &application, [&] {
      char buffer[16];
      while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      application.OnClose();
    });
  }

  application.Initliaze(args);
  if (outcome == SingleInstance::Outcome::Failed) KM_TRACE_ERROR(kTag, "No single-instance lock; running alone");

  // Web pages reach the scripting objects through the bridge, served on this
  // loop: the socket handed over by activation, else "BridgePort".
  velk::ObjectCount objects;
  const bridge::BridgeSettings bridgeSettings = bridge::ReadBridgeSettings(DefaultWebPageAddress(WebHost()));
  bridge::BridgeOptions bridgeOptions;
  bridgeOptions.listenFd = bridge::TakeActivationSocket();
  bridgeOptions.port = bridgeSettings.port;
  bridgeOptions.pageOrigin = bridgeSettings.pageOrigin;
  bridgeOptions.create = bridge::RegisteredClasses(objects);
  auto pageBridge = std::make_unique<bridge::Bridge>(std::move(bridgeOptions));
  if (std::string error; pageBridge->Start(error)) {
    KM_TRACE(kBridgeTag, "Page bridge listens on port %u", static_cast<unsigned>(pageBridge->port()));
  } else {
    KM_TRACE_ERROR(kBridgeTag, "Page bridge not started: %s", error.c_str());
  }

  const int code = QApplication::exec();
  // Pages lose their objects before the devices behind them go.
  pageBridge.reset();
  application.Uninitliaze();
  script::BindScriptPrompter(nullptr);
  KM_TRACE_END(kTag);
  return code;
}
