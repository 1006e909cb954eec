// tessmoor: the key manager's tray program. A registration switch does its
// registration (keys) and nothing else; an ordinary start needs
// the AppID registration and runs the application on the Qt main loop until
// Exit, SIGTERM or SIGINT, in one of three ways:
// - a user's start hands over to a running instance of the same user and
//   system root, else runs with its tray and window;
// - a start by socket activation (the user's hand-off socket, or listening
//   sockets, handed over) is a local server: it serves the pages that
//   reached it and ends once no page has had a connection or an object for
//   1,000 ms (a page's device enumerator counts until that page has left,
//   as its handlers wait for events);
// - as the machine's service (root, started by the service manager, and
//   registered with /Service) it serves the pages of every account, runs
//   without tray and windows, answers every dialog as cancelled, tells the
//   service manager when it is ready and when it stops, and writes its
//   messages to syslog. The registration alone makes no service: a start by
//   an ordinary account serves that account only.
// Without a display Qt can reach (the same probe as the dialog library's) a
// user's start runs as a service does, without tray and windows, instead of
// being ended by Qt. --help and --version answer on the terminal first.
#include "app/application/velk_application.h"
#include "app/bridge/activation.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/bridge_settings.h"
#include "app/process/single_instance.h"
#include "app/process/start_mode.h"
#include "app/program/service_notify.h"
#include "app/prompter/cancelling_prompter.h"
#include "app/script/registration.h"
#include "app/script/script_prompter.h"
#include "app/script/script_classes.h"
#include "app/tasks/servers.h"
#include "app/tray/desktop_tray.h"
#include "app/update/update_file_info.h"
#include "app/ui/qt_prompter.h"
#include "foundation/support/log_file.h"
#include "foundation/support/trace.h"
#include "qtbase/display_probe.h"
#include "terminal/help_version.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tessmoor;
using namespace tessmoor::app;

constexpr const char* kTag = "wWinMain";
constexpr const char* kBridgeTag = "PageBridge";
constexpr const char* kServiceTag = "Service";
// How long a local server waits after its last object before it ends.
constexpr int kServerEndDelayMs = 1000;

constexpr const char* kUsage =
    "usage: tessmoor [/AU]          the key manager: tray, main window and page bridge\n"
    "       tessmoor /RegServer     register the scripting classes (root: the machine's;\n"
    "                               /RegServerPerUser: the user's own)\n"
    "       tessmoor /UnregServer   remove them (/UnregServerPerUser: the user's own)\n"
    "       tessmoor /Service       register the program as the machine's service\n"
    "Switches start with / or - and are compared without regard to case. Without a\n"
    "display the program runs without tray and windows; its dialogs answer \"cancelled\".\n"
    "The system root is $VELK_ROOT, else /var/lib/velk. Exit status: 0, or the Win32\n"
    "error of a registration or of the start (2: not registered).\n";

// The reason a Win32 error code gives, for the terminal.
const char* Reason(int32_t error) {
  switch (error) {
    case 2:
      return "not found";
    case 5:
      return "access denied (the machine's registry is written by root only)";
    default:
      return "registry error";
  }
}


std::string OwnPath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// A registration writes its keys; the units that start the program are
// installed with it (keymanager/app/program/units).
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
  if (const auto answered = velk::terminal::AnswerHelpOrVersion(argc, argv, "tessmoor", kUsage)) return *answered;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const StartMode mode = ParseStartMode(args);
  const std::string self = OwnPath();
  // A registration run touches nothing but its keys.
  if (!mode.runsApplication()) {
    const int error = Register(mode.registration, self);
    if (error != 0) std::fprintf(stderr, "tessmoor: the registration failed: error %d, %s\n", error, Reason(error));
    return error;
  }

  // A program that was never registered does not run.
  const script::AppIdRegistration registration = script::ReadAppIdRegistration();
  if (registration.error != 0) {
    std::fprintf(stderr,
                 "tessmoor: its scripting classes are not registered (error %d, %s): run \"tessmoor /RegServer\" "
                 "as root, or velk-setup\n",
                 static_cast<int>(registration.error), Reason(registration.error));
    return registration.error;
  }
  const bool asService = RunsAsService(geteuid(), std::getenv("NOTIFY_SOCKET"), registration.asService);
  // A user's start without a display runs as a service runs: no windows.
  const velk::qtbase::PlatformChoice display =
      asService ? velk::qtbase::PlatformChoice{} : velk::qtbase::probePlatform();
  const bool windows = display.usable;
  const bridge::ActivationSockets activation = bridge::TakeActivationSockets();
  const bool localServer = !asService && activation.any();

  // Only a user's own start hands over: a service serves every user, and
  // a start by activation serves the page that connected, beside any tray
  // instance.
  std::unique_ptr<SingleInstance> instance;
  SingleInstance::Outcome outcome = SingleInstance::Outcome::First;
  if (!asService && !localServer) {
    outcome = SingleInstance::Acquire(instance);
    if (outcome == SingleInstance::Outcome::HandedOver) return 0;
  }

  // Without windows (a service, or no display): a core application, never a
  // widget.
  std::unique_ptr<QCoreApplication> qt;
  if (windows) {
    // The platform the probe reached (the one Qt would take otherwise).
    if (!display.platform.empty()) qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.platform));
    qt = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  } else {
    qt = std::make_unique<QCoreApplication>(argc, argv);
  }
  if (asService) {
    openlog(std::string(script::kServiceName).c_str(), LOG_PID, LOG_DAEMON);
    // Each log line also goes to syslog, where a service's messages are read.
    CLogFile::GetInstance().SetLineSink(
        [](std::string_view line) { syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data()); });
  }

  // The log is opened by the start itself, so this line is written only
  // where the log was opened before (never, in this program).
  KM_TRACE_BEGIN(kTag);
  if (!asService && !windows) {
    std::fprintf(stderr, "tessmoor: no display: running without tray and windows; dialogs answer \"cancelled\"\n");
  }

  const Language language = brevlift::UserLanguage();
  // One prompter for the application's dialogs and the scripting objects'.
  std::shared_ptr<Prompter> prompter;
  if (!windows) {
    prompter = std::make_shared<CancellingPrompter>([asService](std::u16string_view caption, std::u16string_view text) {
      const std::string line = update::ToUtf8(caption) + ": " + update::ToUtf8(text);
      if (asService) syslog(LOG_NOTICE, "%s", line.c_str());
      KM_TRACE(kServiceTag, "Dialog answered as cancelled: %s", line.c_str());
    });
  } else {
    prompter = std::make_shared<QtPrompter>(language);
  }
  script::BindScriptPrompter(prompter);
  DesktopOpener opener;
  ApplicationServices services;
  services.language = language;
  if (windows) {
    services.makeTray = [language](TrayHandlers handlers) -> std::unique_ptr<Tray> {
      return std::make_unique<DesktopTray>(language, std::move(handlers));
    };
  }
  services.windows = windows;
  services.prompter = prompter.get();
  services.opener = &opener;
  services.programFolder = FolderOf(self);
  // Queued, so that a quit asked for during the start ends the loop once it
  // runs.
  services.quit = [app = qt.get()](int code) {
    QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  };
  CVELKApplication application(std::move(services));

  std::unique_ptr<QSocketNotifier> handOver;
  if (instance) {
    handOver = std::make_unique<QSocketNotifier>(instance->listenFd(), QSocketNotifier::Read);
    QObject::connect(handOver.get(), &QSocketNotifier::activated, &application, [&] {
      if (instance->TakeHandOver()) application.ShowCertDialog();
    });
  }
  // A service tells its manager once, as its stop begins.
  bool stopTold = false;
  const auto tellStopping = [&] {
    if (!asService || stopTold) return;
    stopTold = true;
    NotifyServiceManager("STOPPING=1");
  };
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (CatchSignals()) {
    signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &application, [&] {
      char buffer[16];
      while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      tellStopping();
      application.OnClose();
    });
  }

  application.Initliaze(args);
  if (!asService && !windows) KM_TRACE(kTag, "No display: running without tray and windows");
  if (registration.asService && !asService) {
    KM_TRACE(kServiceTag, "Registered as the service, but not started as it: serving uid %u only",
             static_cast<unsigned>(getuid()));
  }
  if (outcome == SingleInstance::Outcome::Failed) KM_TRACE_ERROR(kTag, "No single-instance lock; running alone");

  // Web pages reach the scripting objects through the bridge, served on this
  // loop: the sockets handed over by activation, else the bridge listens on
  // "BridgePort" itself.
  // A local server ends once neither a connection nor an object has been
  // left for a while, unless a page has come again by then.
  std::unique_ptr<bridge::Bridge> pageBridge;
  std::function<void()> endWhenIdle = [] {};
  velk::ObjectCount objects([&] { endWhenIdle(); });
  if (localServer) {
    endWhenIdle = [&] {
      QTimer::singleShot(kServerEndDelayMs, &application, [&] {
        if (objects.count() == 0 && pageBridge && pageBridge->openConnections() == 0) application.OnClose();
      });
    };
  }
  const bridge::BridgeSettings bridgeSettings = bridge::ReadBridgeSettings(DefaultWebPageAddress(WebHost()));
  bridge::BridgeOptions bridgeOptions;
  bridgeOptions.listenFds = activation.pageListeners;
  bridgeOptions.handOffFd = activation.handOffListener;
  bridgeOptions.port = bridgeSettings.port;
  // A service serves the pages of every account on the machine.
  if (asService) bridgeOptions.account.reset();
  bridgeOptions.pageOrigin = bridgeSettings.pageOrigin;
  bridgeOptions.create = bridge::RegisteredClasses(objects);
  bridgeOptions.idle = [&] { endWhenIdle(); };
  pageBridge = std::make_unique<bridge::Bridge>(std::move(bridgeOptions));
  if (std::string error; pageBridge->Start(error)) {
    if (activation.pageListeners.empty() && activation.handOffListener >= 0) {
      KM_TRACE(kBridgeTag, "Page bridge serves the connections handed over on the user's socket");
    } else {
      KM_TRACE(kBridgeTag, "Page bridge listens on port %u", static_cast<unsigned>(pageBridge->port()));
    }
    endWhenIdle();  // a start no page uses ends too
  } else if (!asService && pageBridge->portHolders() == std::vector<uid_t>{0}) {
    // The system's socket unit holds the port and hands this user's pages to
    // the program the user's socket unit starts.
    KM_TRACE(kBridgeTag, "Page bridge not started here: %s (the system's hand-off)", error.c_str());
  } else {
    KM_TRACE_ERROR(kBridgeTag, "Page bridge not started: %s", error.c_str());
    std::fprintf(stderr, "tessmoor: web pages cannot reach this program: %s\n", error.c_str());
    // A local server has nobody else to serve.
    if (localServer) application.OnClose();
  }

  if (asService && !NotifyServiceManager("READY=1")) KM_TRACE(kServiceTag, "No service manager to tell READY=1");

  const int code = QCoreApplication::exec();
  tellStopping();
  // Pages lose their objects before the devices behind them go.
  pageBridge.reset();
  application.Uninitliaze();
  script::BindScriptPrompter(nullptr);
  if (asService) {
    CLogFile::GetInstance().SetLineSink({});
    syslog(LOG_NOTICE, "Service stopped");
    closelog();
  }
  KM_TRACE_END(kTag);
  return code;
}
