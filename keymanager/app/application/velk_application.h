// The key manager's application object: its start (Initliaze) and stop
// (Uninitliaze), the message window's work on the Qt main loop (device
// events, tray clicks and menu commands, the web page for a device, the
// update timer), the worker thread with the tasks it runs, the tray with its
// balloons and the main certificate window.
//
// Device events come from the manager's threads as copies of their record
// and are queued to the main thread; tray and window callbacks arrive on the
// main thread. Everything the application owns is made and released there.
#ifndef TESSMOOR_APP_APPLICATION_VELK_APPLICATION_H
#define TESSMOOR_APP_APPLICATION_VELK_APPLICATION_H

#include "app/application/device_adapter.h"
#include "app/process/update_timer.h"
#include "app/process/worker.h"
#include "app/prompter/prompter.h"
#include "app/tasks/expiry_warning.h"
#include "app/tasks/update_tasks.h"
#include "app/tasks/web_page.h"
#include "app/texts/km_texts.h"
#include "app/tray/tray.h"
#include "devices/event_target.h"

#include <QObject>
#include <QPointer>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace tessmoor::app {

class CVELKShowCertDlg;

// What the application reaches outside itself; the program binds the
// desktop, tests bind recorders.
struct ApplicationServices {
  Language language = Language::English;
  // Makes the tray with the given click and menu handlers.
  std::function<std::unique_ptr<Tray>(TrayHandlers)> makeTray;
  Prompter* prompter = nullptr;
  UrlOpener* opener = nullptr;
  // Starts a companion program (path, arguments) without waiting; 0 when
  // it started.
  InstallerStarter startProgram = SpawnInstaller;
  // Ends the main loop with the exit code.
  std::function<void(int)> quit;
  // False as a service: nobody sees a window, so the main window is never
  // made.
  bool windows = true;
  // The program's own folder, ending in '/'.
  std::string programFolder;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  ExpiryWarningEnv expiry;
  UpdateTimerClock timerClock;
  RandomSource random = FirstRandom;
};

class CVELKApplication : public QObject, private WorkerTasks {
 public:
  explicit CVELKApplication(ApplicationServices services);
  ~CVELKApplication() override;
  CVELKApplication(const CVELKApplication&) = delete;
  CVELKApplication& operator=(const CVELKApplication&) = delete;

  // The start, with the program's arguments: 1 on success, 0 on failure.
  int Initliaze(const std::vector<std::string>& args);
  // The stop; always 1, and safe to repeat.
  int Uninitliaze();

  static void LoadLogConfig();
  // The program's stamped product version ("255.255.255.255" without one).
  static std::u16string GetCurVersion();

  // "text" on the tray: with icon, the icon is added with text as its tip;
  // without, a balloon titled title. Refused when text or title is null.
  int ShowIconNotify(bool icon, const char16_t* text, const char16_t* title);
  // Shows the main window (made on first use), restored and brought
  // forward.
  int ShowCertDialog();

  // The message window's messages.
  KeyManagerResult OnDeviceEvent(uintptr_t argument, const DeviceEventInfo* info);
  void OnTrayActivated();
  void OnCommand(uint32_t command);
  void OnPostIE(const std::shared_ptr<KeyDevice>& device);
  // The update timer's tick: the check is posted to the worker once.
  void OnTimer();
  // The message window closed (the program's SIGTERM): stop and end.
  void OnClose();

  // Posts a thread message to the worker; false when it does not run.
  bool PostThreadMessage(uint32_t message, std::shared_ptr<KeyDevice> device = nullptr);

  // State a start leaves, for the program and its tests.
  std::optional<uint32_t> updateTimerPeriod() const { return timerPeriod_; }
  bool updateTimerActive() const;
  bool workerRunning() const { return worker_.running(); }
  CVELKShowCertDlg* mainWindow() const { return mainWindow_.get(); }
  DeviceList& devices() { return deviceList_; }
  const std::u16string& currentVersion() const { return currentVersion_; }

 private:
  class EventTarget;

  // WorkerTasks, on the worker thread.
  void OnCheckUpdate() override;
  void OnCheckCertValid(const std::shared_ptr<KeyDevice>& device) override;
  void OnUpdateCompleted() override;
  void OnSetTrustedsite() override;
  void OnSendStartupMessage() override;

  void StartCompanion(const char* value, const char* defaultName, const std::vector<std::string>& args);
  void ArmUpdateTimer();
  std::unique_ptr<UpdateDriver> MakeUpdateDriver();

  ApplicationServices services_;
  std::u16string currentVersion_ = u"255.255.255.255";
  CDeviceManager* manager_ = nullptr;
  ManagerDeviceList deviceList_{nullptr, {}};
  std::shared_ptr<EventTarget> eventTarget_;
  std::unique_ptr<Tray> tray_;
  bool trayAdded_ = false;
  std::unique_ptr<UpdateDriver> updateDriver_;
  std::string downloadFolder_;
  Worker worker_{*this};
  std::unique_ptr<QTimer> timer_;
  std::optional<uint32_t> timerPeriod_;
  std::unique_ptr<CVELKShowCertDlg> mainWindow_;
};

}  // namespace tessmoor::app

#endif
