/*
 * Starts and stops the key manager application and routes its work between the Qt main thread and
 * a worker thread. Initliaze clears any earlier start, sets up logging, takes the device manager,
 * registers an event target and lists the devices. It then adds the tray icon, starts the worker,
 * arms the update timer and queues the trusted-site and startup-report tasks. Device events from
 * manager threads are copied and queued to the main thread, while the WorkerTasks overrides run on
 * the worker thread. Uninitliaze undoes each step only if it was done, so the destructor and
 * OnClose can both call it.
 */
#include "app/application/velk_application.h"

#include "app/process/start_mode.h"
#include "app/tasks/key_event.h"
#include "app/tasks/servers.h"
#include "app/tasks/startup_report.h"
#include "app/tasks/trusted_sites.h"
#include "app/ui/velk_show_cert_dlg.h"
#include "app/update/update_file_info.h"
#include "devices/device_description.h"
#include "foundation/support/log_file.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"
#include "files/file_replace.h"
#include "version/product_version.h"
#include "velk/platform.h"

#include <QMetaObject>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace tessmoor::app {
namespace {

// Registry value names read under the key manager config key; each one can point a tray command at
// another executable.
constexpr const char* kConfigPathValue = "ConfigPath";
constexpr const char* kUpdaterPathValue = "UpdaterPath";
// Executable names used when the registry gives no path; StartCompanion appends them to the
// program folder.
constexpr const char* kConfigProgram = "quillset";
constexpr const char* kUpdaterProgram = "brevlift";
// The name the update program knows this program by.
constexpr const char* kOwnProgram = "tessmoor";
// Shown in an error box when the device listing at start fails, just before the main loop is ended
// with -1.
constexpr const char16_t* kListingFailedText =
    u"VELK证书客户端程序检测到运行配置数据被破坏，需要重新安装之后才能运行！";

// Maps the Windows folder path through velk_map_path and returns the empty string when the call
// returns 0. The result always ends in '/', so file names can be appended to it directly.
std::string WindowsFolder() {
  char mapped[4096] = {};
  if (velk_map_path("C:\\Windows\\", mapped, sizeof mapped) == 0) return {};
  std::string folder = mapped;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Receives the manager's events on its threads and queues each copy to the
// application on the main thread. Detached when the application stops, so
// a late event finds nobody and is dropped.
class CVELKApplication::EventTarget : public IDeviceEventTarget {
 public:
  explicit EventTarget(CVELKApplication* application) : application_(application) {}

  // The mutex is held across the check and the queueing, so once Detach has returned no new call
  // can be queued. The lambda captures info by value, so the queued call reads its own copy after
  // the manager's record is gone. Other message kinds are dropped.
  void Post(uint32_t message, uintptr_t argument, const DeviceEventInfo& info) noexcept override {
    std::lock_guard lock(mutex_);
    if (application_ == nullptr || message != WM_KEYMGR_DEVICEEVENT) return;
    CVELKApplication* application = application_;
    QMetaObject::invokeMethod(
        application, [application, argument, info] { application->OnDeviceEvent(argument, &info); },
        Qt::QueuedConnection);
  }
  // Called before the handler is removed from the manager, so an event already running on a
  // manager thread is dropped instead of being queued.
  void Detach() {
    std::lock_guard lock(mutex_);
    application_ = nullptr;
  }

 private:
  std::mutex mutex_;
  CVELKApplication* application_;
};

CVELKApplication::CVELKApplication(ApplicationServices services) : services_(std::move(services)) {}

// Teardown also runs when the application is destroyed without OnClose; a second run finds nothing
// left to release.
CVELKApplication::~CVELKApplication() { Uninitliaze(); }

// Called before KM_TRACE_BEGIN in Initliaze, so the start is traced with the configured log
// settings.
void CVELKApplication::LoadLogConfig() {
  const LogSettings settings = ReadLogSettings();
  CLogFile::GetInstance().Initialize(settings.enabled, settings.logClass, settings.folder);
}

std::u16string CVELKApplication::GetCurVersion() {
  return update::FromUtf8(velk::version::OwnProductVersion());
}

int CVELKApplication::Initliaze(const std::vector<std::string>& args) {
  static constexpr const char* kTag = "CVELKApplication::Initliaze";
  // Releases anything left by an earlier start, so a second Initliaze begins from a clean state.
  Uninitliaze();
  LoadLogConfig();
  KM_TRACE_BEGIN(kTag);
  currentVersion_ = GetCurVersion();

  manager_ = CDeviceManager::GetInstance();
  deviceList_ = ManagerDeviceList(manager_, kKeyManagerRegistryPath);
  eventTarget_ = std::make_shared<EventTarget>(this);
  // The manager pointer is passed as the handler argument, and OnDeviceEvent ignores events whose
  // argument is a different value.
  manager_->AddEventHandler(eventTarget_, reinterpret_cast<uintptr_t>(manager_));
  if (const KeyManagerResult result = manager_->EnumDevices(kKeyManagerRegistryPath, 1); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "EnumDevices() failed! ulRes=0x%x", result);
    if (services_.prompter != nullptr) {
      services_.prompter->Message(kListingFailedText, zh::kErrorCaption, BoxIcon::Error, BoxButtons::Ok);
    }
    // Returns 0 after asking the loop to end with -1; the manager and handler stay held until
    // Uninitliaze runs.
    if (services_.quit) services_.quit(-1);
    return 0;
  }

  const std::u16string tip = Text(IDS_TRAY_TIP, services_.language);
  // The empty title satisfies ShowIconNotify's non-null check; with icon true it is not used.
  ShowIconNotify(true, tip.c_str(), u"");

  // The worker must run before the posts below, because PostThreadMessage returns false while it
  // is stopped.
  worker_.Start();
  ArmUpdateTimer();
  PostThreadMessage(WM_KEYMGR_SETTRUSTEDSITE);
  PostThreadMessage(WM_KEYMGR_STARTUPMESSAGE);

  // After an update the user gets a success balloon instead of the main window.
  if (ParseStartMode(args).afterUpdate) {
    const std::u16string text = Text(IDS_UPDATE_SUCCESS, services_.language);
    const std::u16string title = Text(IDS_TRAY_INFO, services_.language);
    ShowIconNotify(false, text.c_str(), title.c_str());
  } else {
    ShowCertDialog();
  }
  KM_TRACE_END(kTag);
  return 1;
}

int CVELKApplication::Uninitliaze() {
  // The icon goes first; the object stays until the worker, whose tasks
  // show balloons, has ended.
  if (tray_ && trayAdded_) {
    tray_->Remove();
    trayAdded_ = false;
  }
  if (mainWindow_) mainWindow_->hide();
  // The event target is detached before the handler is removed, and the device list is reset
  // before the manager is released because it was built on that manager.
  if (manager_ != nullptr) {
    eventTarget_->Detach();
    manager_->RemoveEventHandler(eventTarget_.get(), reinterpret_cast<uintptr_t>(manager_));
    eventTarget_.reset();
    deviceList_ = ManagerDeviceList(nullptr, {});
    manager_ = nullptr;
    CDeviceManager::ReleaseInstance();
  }
  // What is queued runs first; then the worker ends.
  worker_.Stop();
  // A running update finishes its copy and ends; a download is cancelled
  // between blocks. Only this thread reaches the driver now.
  if (updateDriver_) {
    updateDriver_->OnUpdateCompleted();
    updateDriver_.reset();
  }
  // The download folder goes when nothing stayed in it (an installer that
  // was started keeps its file).
  if (!downloadFolder_.empty()) {
    // The error_code overload keeps a non-empty or missing folder from throwing; only an empty
    // folder is removed.
    std::error_code ignored;
    std::filesystem::remove(downloadFolder_, ignored);
    downloadFolder_.clear();
  }
  tray_.reset();
  if (timer_) {
    timer_->stop();
    timer_.reset();
  }
  return 1;
}

// Returns 1 on success and 0 otherwise. The tray is made on the first icon request, and its
// handlers capture this, which is safe because the application owns the tray and resets it in
// Uninitliaze.
int CVELKApplication::ShowIconNotify(bool icon, const char16_t* text, const char16_t* title) {
  static constexpr const char* kTag = "CVELKApplication::ShowIconNotify";
  if (text == nullptr || title == nullptr) {
    KM_TRACE_ERROR(kTag, "lpcsText or lpcsTitle is NULL!");
    return 0;
  }
  if (icon) {
    if (!tray_ && services_.makeTray) {
      TrayHandlers handlers;
      handlers.activated = [this] { OnTrayActivated(); };
      handlers.command = [this](uint32_t command) { OnCommand(command); };
      tray_ = services_.makeTray(std::move(handlers));
    }
    if (!tray_) return 0;
    // Recorded so Uninitliaze removes the icon only if it was actually added.
    trayAdded_ = tray_->Add(text);
    return trayAdded_ ? 1 : 0;
  }
  // A balloon needs only the tray object, not an added icon.
  if (!tray_) return 0;
  tray_->Balloon(text, title);
  return 1;
}

int CVELKApplication::ShowCertDialog() {
  static constexpr const char* kTag = "CVELKApplication::ShowCertDialog";
  // Without windows, nothing is shown and the call still reports success.
  if (!services_.windows) return 1;
  KM_TRACE_BEGIN(kTag);
  if (!mainWindow_) {
    ShowCertDlgSetup setup;
    setup.devices = &deviceList_;
    setup.prompter = services_.prompter;
    setup.language = services_.language;
    setup.version = currentVersion_;
    // The page callback can fire after the application is gone, so the guard is checked both when
    // posting and when the queued call runs.
    QPointer<CVELKApplication> self(this);
    setup.postWebPage = [self](std::shared_ptr<KeyDevice> device) {
      if (self) {
        QMetaObject::invokeMethod(
            self.data(), [self, device] { if (self) self->OnPostIE(device); }, Qt::QueuedConnection);
      }
    };
    mainWindow_ = std::make_unique<CVELKShowCertDlg>(std::move(setup));
    mainWindow_->RefreshKeyList();
  }
  // A minimized window is restored first, because show alone does not restore it.
  if (mainWindow_->isMinimized()) mainWindow_->showNormal();
  mainWindow_->show();
  mainWindow_->raise();
  mainWindow_->activateWindow();
  KM_TRACE_END(kTag);
  return 1;
}

KeyManagerResult CVELKApplication::OnDeviceEvent(uintptr_t argument, const DeviceEventInfo* info) {
  if (info == nullptr) return KMR_FAILED;
  // Events registered under another argument, or arriving after the manager is released, are
  // ignored and reported as success.
  if (argument == 0 || manager_ == nullptr || argument != reinterpret_cast<uintptr_t>(manager_)) {
    return KMR_SUCCESS;
  }
  // The window list is refreshed for every event type, but only insertions and removals go on to
  // the key handler.
  if (mainWindow_) mainWindow_->RefreshKeyList();
  if (info->eventType != kDeviceInserted && info->eventType != kDeviceRemoved) return KMR_SUCCESS;
  DeviceEvent event;
  event.type = info->eventType;
  event.index = info->deviceIndex;
  // strnlen is bounded by the array size, so a label that fills the array without a terminator is
  // still read safely.
  event.label.assign(info->label, strnlen(info->label, sizeof info->label));
  KeyEventActions actions;
  // The certificate check is posted to the worker thread, while the web page is opened directly on
  // the main thread.
  actions.checkCertValid = [this](std::shared_ptr<KeyDevice> device) {
    PostThreadMessage(WM_KEYMGR_CHECKCERTVALID, std::move(device));
  };
  actions.openWebPage = [this](std::shared_ptr<KeyDevice> device) { OnPostIE(device); };
  if (!tray_) return KMR_SUCCESS;
  return HandleKeyEvent(&event, &deviceList_, *tray_, services_.language, actions);
}

void CVELKApplication::OnTrayActivated() { ShowCertDialog(); }

void CVELKApplication::OnCommand(uint32_t command) {
  switch (command) {
    case kTrayExit:
      // Only this process ends, once everything it holds is released. The
      // stop runs after the tray's own handler has returned, since it
      // removes the tray.
      QMetaObject::invokeMethod(this, [this] { OnClose(); }, Qt::QueuedConnection);
      break;
    case kTrayConfig:
      StartCompanion(kConfigPathValue, kConfigProgram, {});
      break;
    case kTrayUpdate: {
      // Fields are joined with '|': own name, config address, program folder and version, giving
      // for example "tessmoor|<address>|<folder>|<version>".
      const std::string parameter = std::string(kOwnProgram) + "|" + UpdateConfigAddress(UpdateHost()) + "|" +
                                    services_.programFolder + "|" + update::ToUtf8(currentVersion_);
      StartCompanion(kUpdaterPathValue, kUpdaterProgram, {parameter});
      if (mainWindow_) mainWindow_->hide();
      break;
    }
    default:
      break;
  }
}

void CVELKApplication::OnClose() {
  Uninitliaze();
  if (services_.quit) services_.quit(0);
}

// A non-empty registry value overrides the default path. When the key or value is missing, the
// program folder plus the default name is used. A start failure is only logged.
void CVELKApplication::StartCompanion(const char* value, const char* defaultName,
                                      const std::vector<std::string>& args) {
  static constexpr const char* kTag = "CVELKApplication::OnWndMessage";
  std::string path;
  if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    path = ReadString(key.get(), value).value_or("");
  }
  if (path.empty()) path = services_.programFolder + defaultName;
  if (!services_.startProgram) return;
  if (const int rc = services_.startProgram(path, args); rc != 0) {
    KM_TRACE_ERROR(kTag, "Start %s failed! error=%d", path.c_str(), rc);
  }
}

void CVELKApplication::OnPostIE(const std::shared_ptr<KeyDevice>& device) {
  if (services_.opener == nullptr) return;
  PostIE(device.get(), *services_.opener, services_.now(), services_.language);
}

void CVELKApplication::ArmUpdateTimer() {
  // No period means no timer, so no update check is ever scheduled for this run.
  timerPeriod_ = UpdateTimerToArm(services_.timerClock, services_.random);
  if (!timerPeriod_) return;
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, this, [this] { OnTimer(); });
  // QTimer takes milliseconds; the timer is single-shot, so it fires at most once per arming.
  timer_->start(static_cast<int>(*timerPeriod_));
}

bool CVELKApplication::updateTimerActive() const { return timer_ && timer_->isActive(); }

void CVELKApplication::OnTimer() {
  // A tick that arrives after the timer was released does nothing; otherwise the check is posted
  // once and the timer is dropped.
  if (!timer_) return;
  PostThreadMessage(WM_KEYMGR_CHECKUPDATE);
  timer_->stop();
  timer_.reset();
}

bool CVELKApplication::PostThreadMessage(uint32_t message, std::shared_ptr<KeyDevice> device) {
  return worker_.Post(message, std::move(device));
}

// Runs on the worker thread from OnCheckUpdate. The private download folder is made once and
// reused by later drivers; if it cannot be made, an empty folder string is passed on.
std::unique_ptr<UpdateDriver> CVELKApplication::MakeUpdateDriver() {
  UpdateSetup setup;
  setup.configAddress = update::FromUtf8(UpdateConfigAddress(UpdateHost()));
  setup.currentVersion = currentVersion_;
  setup.programFolder = update::FromUtf8(services_.programFolder);
  setup.windowsFolder = update::FromUtf8(WindowsFolder());
  if (downloadFolder_.empty()) {
    if (auto folder = velk::files::MakePrivateFolder("tessmoor-update-")) downloadFolder_ = folder->string() + "/";
  }
  setup.downloadFolder = update::FromUtf8(downloadFolder_);
  setup.language = services_.language;
  // Completion is posted back to the worker, so OnUpdateCompleted runs on the same thread as the
  // driver.
  setup.postCompleted = [this] { PostThreadMessage(WM_KEYMGR_UPDATECOMPLETED); };
  setup.now = services_.now;
  return std::make_unique<UpdateDriver>(std::move(setup));
}

void CVELKApplication::OnCheckUpdate() {
  // The driver is made on the first check and kept for later checks; Uninitliaze ends it after the
  // worker has stopped.
  if (!updateDriver_) updateDriver_ = MakeUpdateDriver();
  updateDriver_->OnCheckUpdate();
}

void CVELKApplication::OnCheckCertValid(const std::shared_ptr<KeyDevice>& device) {
  if (!tray_) return;
  app::OnCheckCertValid(device.get(), *tray_, services_.language, services_.expiry);
}

void CVELKApplication::OnUpdateCompleted() {
  if (updateDriver_) updateDriver_->OnUpdateCompleted();
}

void CVELKApplication::OnSetTrustedsite() { app::OnSetTrustedsite(TrustedSiteListAddress(UpdateHost())); }

void CVELKApplication::OnSendStartupMessage() {
  app::OnSendStartupMessage(StartupReportAddress(UpdateHost(), update::ToUtf8(currentVersion_)));
}

}  // namespace tessmoor::app
