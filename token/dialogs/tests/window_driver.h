// Test support: answers the windows that a call opens, as a user would. Each
// new visible top-level window is handed to the next step on the GUI thread;
// a window beyond the steps is recorded and closed, so a test never hangs on
// a dialog it did not expect.
#ifndef VELK_DIALOGS_TESTS_WINDOW_DRIVER_H
#define VELK_DIALOGS_TESTS_WINDOW_DRIVER_H

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QAbstractButton;
class QMessageBox;

namespace dialogtest {

class WindowDriver {
 public:
  using Step = std::function<void(QWidget* window)>;

  explicit WindowDriver(std::vector<Step> steps);
  // Stops polling; call before the QApplication goes away.
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // Leaves a window to the test (call before attach).
  void ignore(QWidget* window) { seen_.emplace_back(window); }
  // Starts polling on the QApplication's thread, once a QApplication exists
  // (it may be made later by the code under test). Returns at once.
  void attach();
  void stop();

  int stepsDone() const { return next_.load(); }
  // Titles of windows that came after the last step.
  std::vector<std::string> extraWindows() const;

 private:
  void poll();

  std::vector<Step> steps_;
  std::atomic<int> next_{0};
  std::atomic<bool> stopping_{false};
  std::vector<QPointer<QWidget>> seen_;
  mutable std::mutex mutex_;
  std::vector<std::string> extra_;
  QPointer<QTimer> timer_;
  std::thread watcher_;
};

// Helpers for steps.
QAbstractButton* button(QWidget* window, const char* objectName);
void click(QWidget* window, const char* objectName);
void typeInto(QWidget* window, const char* objectName, const QString& text);
// The texts a message box shows: caption, text and button texts in order.
struct BoxTexts {
  QString caption;
  QString text;
  std::vector<QString> buttons;
};
BoxTexts boxTexts(QWidget* window);

}  // namespace dialogtest

#endif
