// Dialog 102: the update program's window. It drives the update engine from
// the engine's step callback: the file list with each file's status, two
// progress bars, the questions to the user and the start of a downloaded
// installer. The callback runs on the update thread; every step is handed
// to this dialog on the GUI thread as a queued call carrying a copy of it.
#ifndef VELK_TOOLS_UPDATER_UI_BREVLIFT_DIALOG_H
#define VELK_TOOLS_UPDATER_UI_BREVLIFT_DIALOG_H

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <optional>
#include <string>

#include "app/update/update_thread.h"
#include "ui/command_line.h"
#include "ui/brevlift_texts.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace brevlift {

struct DialogSetup {
  // The program's command line text; nullopt when it was started without one.
  std::optional<std::u16string> commandLine;
  std::u16string programFolder;     // ends in '/'
  std::u16string windowsFolder;     // ends in '/'
  std::u16string downloadFolder;    // a private folder of this run, ends in '/'
  std::u16string defaultConfigAddress;
  Language language = Language::English;
  // Starts a downloaded installer; the default spawns it and ends the program.
  std::function<void(const std::u16string& path)> startInstaller;
};

class BrevliftDialog : public QDialog {
 public:
  explicit BrevliftDialog(DialogSetup setup);
  ~BrevliftDialog() override;

  // One step as the engine reported it; value 2's text for steps 5 and 10.
  struct Step {
    uint32_t step = 0;
    uint32_t value1 = 0;
    uintptr_t value2 = 0;
    std::u16string text;
  };

 private:
  static uint32_t OnEngineStep(uint32_t step, uint32_t value1, uintptr_t value2, void* user);
  void onStep(const Step& step);
  void onCheckResult(const Step& step);
  void onFileStart(const std::u16string& name);
  void onDownloadDone(uint32_t error);
  void onCopyDone(uint32_t error, const std::u16string& installer);

  void checkUpdate();
  void startDownload();
  void setBusy(bool busy);
  void setStatus(const std::u16string& name, TextId status);
  void setProgress(uint32_t file, uint32_t all);
  QMessageBox::StandardButton message(TextId text, TextId caption, QMessageBox::Icon icon,
                                      bool yesNo, const QString& suffix = {});
  void showAbout();

  DialogSetup setup_;
  std::u16string configAddress_;
  std::u16string currentVersion_;
  std::u16string currentFile_;
  bool ready_ = false;  // the thread is started and the request is valid
  bool busy_ = false;
  tessmoor::update::CVELKUpdateThread thread_;

  QTreeWidget* list_;
  QProgressBar* fileBar_;
  QProgressBar* allBar_;
  QLabel* filePercent_;
  QLabel* allPercent_;
  QPushButton* check_;
  QPushButton* start_;
  QPushButton* exit_;
};

}  // namespace brevlift

#endif
