#include "qtbase/gui_host.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <QThread>
#include <QWidget>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qtbase/dialog_font.h"
#include "qtbase/display_probe.h"
#include "qtbase/message_box.h"

namespace velk::qtbase {
namespace {

std::mutex& hostMutex() {
  static std::mutex m;
  return m;
}

// Paints, off screen, a window made of the controls the dialogs use, in
// their font: the data Qt makes on a first paint (fonts, styles, pixmap
// cache) then exists before the stop is first registered, also for a window
// shown by a call that returns before that window is painted.
void paintSampleWindow() {
  QWidget sample;
  sample.setFont(dialogFont());
  sample.resize(200, 120);
  auto* layout = new QVBoxLayout(&sample);
  auto* frame = new QFrame;
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  layout->addWidget(frame);
  layout->addWidget(new QLabel(QString::fromUtf8(kMessageCaption)));
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  edit->setText(QStringLiteral("12"));
  layout->addWidget(edit);
  auto* list = new QComboBox;
  list->addItem(QString::fromUtf8(kButtonOk));
  layout->addWidget(list);
  layout->addWidget(new QPushButton(QString::fromUtf8(kButtonYes)));
  sample.grab();
}

// The library's own GUI thread with its QApplication, for hosts without one.
// Started on first use and stopped once, at process exit or when the library
// is unloaded, whichever comes first; it is not started again after that.
//
// At exit the thread must end before Qt's own exit handlers run: those run on
// the exiting thread and tear down Qt's global data (the input devices, fonts,
// the platform) under a QApplication that still lives on this thread. Qt
// registers them when that data is first used, while the application is made
// and later while a window is painted or a dialog runs, and exit runs
// handlers in reverse order. So the stop is registered again once the
// application is made and has painted a sample window, and after each call
// it ran, which keeps it ahead of everything Qt registered until then.
class OwnGuiThread {
 public:
  OwnGuiThread() = default;
  OwnGuiThread(const OwnGuiThread&) = delete;
  OwnGuiThread& operator=(const OwnGuiThread&) = delete;
  ~OwnGuiThread() { stop(); }

  // The QApplication of the thread, starting it when needed; null once
  // stopped. Call with the host mutex held.
  QApplication* start(const std::string& platform) {
    std::unique_lock lock(mutex_);
    if (stopped_ || thread_.joinable()) return app_;
    // Qt takes the first thread it sees as its main thread. That must be
    // the host's thread, which outlives everything: were it this GUI thread,
    // Qt's exit handlers would tear down objects of the platform plugin
    // against that thread's data, already freed when the thread ended.
    QThread::currentThread();
    thread_ = std::thread([this, platform] { run(platform); });
    ready_.wait(lock, [this] { return started_; });
    lock.unlock();
    stopFirstAtExit();
    return app_;
  }

  // Whether the caller runs on this thread, without making Qt's data for a
  // thread that is not Qt's. Call with the host mutex held.
  bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Whether app is the thread's own application.
  bool owns(const QApplication* app) {
    std::lock_guard lock(mutex_);
    return app != nullptr && app == app_;
  }

  // Puts the stop ahead of every exit handler registered so far. Registered
  // from this library, so an unload runs it too (before this object's
  // destructor, which then finds nothing left to do).
  void stopFirstAtExit() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    std::atexit(stopAtExit);
  }

  // Quits the thread's event loop and joins the thread, whose QApplication
  // goes away on it. Waits for no dialog: one still open is closed by the
  // quit and its caller gets no answer.
  void stop() {
    std::lock_guard host(hostMutex());
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (app_ != nullptr) {
      QMetaObject::invokeMethod(app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    lock.unlock();
    if (!thread_.joinable()) return;
    // A thread cannot join itself: when exit is called from a dialog, Qt's
    // exit handlers run on its own thread and the thread ends with the
    // process.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  static void stopAtExit();

  void run(const std::string& platform) {
    // QApplication keeps argc and argv for its whole life.
    std::vector<std::string> args{"velk-dialogs"};
    if (!platform.empty()) {
      args.emplace_back("-platform");
      args.push_back(platform);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    QApplication app(argc, argv.data());
    QApplication::setQuitOnLastWindowClosed(false);
    paintSampleWindow();
    {
      std::lock_guard lock(mutex_);
      app_ = &app;
      started_ = true;
    }
    ready_.notify_all();
    QApplication::exec();
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool stopped_ = false;
  QApplication* app_ = nullptr;
  std::thread thread_;
};

OwnGuiThread& ownGuiThread() {
  static OwnGuiThread thread;
  return thread;
}

void OwnGuiThread::stopAtExit() { ownGuiThread().stop(); }

// Work handed to the GUI thread and the caller waiting for it. The ticket
// travels with the handed call and reports when the last copy of that call
// goes away: after the work ran, or unrun when the GUI thread ended first
// and dropped its pending calls.
class Handoff {
 public:
  void finish(bool ran) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ran_ = ran;
    done_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool ran_ = false;
};

struct Ticket {
  explicit Ticket(Handoff& h) : handoff(h) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { handoff.finish(ran); }
  Handoff& handoff;
  bool ran = false;
};

// Hands work to the application's thread. The handoff tells when it ran, or
// that it was dropped unrun.
void post(QApplication* app, const std::function<void()>& work, Handoff& handoff,
          Qt::ConnectionType type) {
  auto ticket = std::make_shared<Ticket>(handoff);
  QMetaObject::invokeMethod(
      app,
      [&work, ticket] {
        work();
        ticket->ran = true;
      },
      type);
}

}  // namespace

bool runOnGuiThread(const std::function<void()>& work) {
  Handoff handoff;
  bool own = false;
  {
    std::unique_lock lock(hostMutex());
    QApplication* app = nullptr;
    if (QCoreApplication* core = QCoreApplication::instance(); core != nullptr) {
      app = qobject_cast<QApplication*>(core);
      if (app == nullptr) return false;  // a QCoreApplication shows no widgets
      own = ownGuiThread().owns(app);
    } else {
      const PlatformChoice choice = probePlatform();
      if (!choice.usable) return false;
      app = ownGuiThread().start(choice.platform);
      if (app == nullptr) return false;
      own = true;
    }
    if (!own) {
      // The host keeps its application alive. Qt runs the work at once when
      // this is the application's thread.
      lock.unlock();
      post(app, work, handoff, Qt::AutoConnection);
    } else if (ownGuiThread().isCurrent()) {
      lock.unlock();
      work();
      return true;
    } else {
      // Queued under the host mutex, so the application cannot be stopped
      // and freed in between.
      post(app, work, handoff, Qt::QueuedConnection);
    }
  }
  const bool ran = handoff.wait();
  if (own) ownGuiThread().stopFirstAtExit();
  return ran;
}

}  // namespace velk::qtbase
