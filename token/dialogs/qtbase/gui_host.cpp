#include "qtbase/gui_host.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qtbase/display_probe.h"

namespace velk::qtbase {
namespace {

// The library's own GUI thread with its QApplication, for hosts without one.
// Started on first use; stopped and joined when the library is unloaded.
class OwnGuiThread {
 public:
  OwnGuiThread() = default;
  OwnGuiThread(const OwnGuiThread&) = delete;
  OwnGuiThread& operator=(const OwnGuiThread&) = delete;

  ~OwnGuiThread() {
    std::unique_lock lock(mutex_);
    if (app_ != nullptr) {
      QMetaObject::invokeMethod(app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
  }

  // The QApplication of the thread, starting it when needed. Call with the
  // host mutex held.
  QApplication* start(const std::string& platform) {
    if (thread_.joinable()) return app_;
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, platform] { run(platform); });
    ready_.wait(lock, [this] { return started_; });
    return app_;
  }

 private:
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
  QApplication* app_ = nullptr;
  std::thread thread_;
};

std::mutex& hostMutex() {
  static std::mutex m;
  return m;
}

OwnGuiThread& ownGuiThread() {
  static OwnGuiThread thread;
  return thread;
}

}  // namespace

bool runOnGuiThread(const std::function<void()>& work) {
  QApplication* app = nullptr;
  {
    std::lock_guard lock(hostMutex());
    QCoreApplication* core = QCoreApplication::instance();
    if (core != nullptr) {
      app = qobject_cast<QApplication*>(core);
      if (app == nullptr) return false;  // a QCoreApplication shows no widgets
    } else {
      const PlatformChoice choice = probePlatform();
      if (!choice.usable) return false;
      app = ownGuiThread().start(choice.platform);
      if (app == nullptr) return false;
    }
  }
  if (app->thread() == QThread::currentThread()) {
    work();
    return true;
  }
  return QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

}  // namespace velk::qtbase
