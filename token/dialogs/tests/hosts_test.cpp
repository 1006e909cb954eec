// Where the dialogs run: a host with its QApplication on another thread, a
// host without any (the library runs its own GUI thread until unloaded), a
// host with only a QCoreApplication, and hosts without a usable display,
// which get SAR_FAIL and live on. Each case runs in its own child process,
// since a process has one QApplication.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMetaObject>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "registry_fixture.h"
#include "skf/skf_results.h"
#include "window_driver.h"
#include "ylvane_library.h"

namespace {

using dialogtest::click;
using dialogtest::WindowDriver;
using dialogtest::YlvaneLibrary;

// Returns an empty string when the check holds and otherwise the label followed by "; ", so a
// child that concatenates its checks returns "" only when all of them hold, and a failure lists
// every label that failed.
std::string check(bool ok, const char* what) { return ok ? std::string() : std::string(what) + "; "; }

// The QApplication lives on a thread the host made, not on the thread that calls the library; the
// message box step records its own thread id so the test can tell which thread the dialog appeared
// on.
TEST(YlvaneHosts, ApplicationOnAnotherThreadGetsTheDialog) {
  EXPECT_EQ(regtest::inChild([]() -> std::string {
              setenv("QT_QPA_PLATFORM", "offscreen", 1);
              // The promise carries the address of the application, which lives on the GUI
              // thread's stack, back to the test thread; get() blocks until it is set, so the
              // library is loaded and called only once the application exists.
              std::promise<QApplication*> ready;
              std::thread gui([&ready] {
                char name[] = "host";
                char* argv[] = {name, nullptr};
                int argc = 1;
                QApplication app(argc, argv);
                // By default Qt quits when the last window closes, which would end exec as soon as
                // the message box is answered and before the test asks it to.
                QApplication::setQuitOnLastWindowClosed(false);
                ready.set_value(&app);
                QApplication::exec();
              });
              QApplication* app = ready.get_future().get();
              YlvaneLibrary lib;
              if (!lib.load()) return dlerror();
              std::thread::id dialogThread;
              WindowDriver driver({[&](QWidget* w) {
                dialogThread = std::this_thread::get_id();
                click(w, "IDYES");
              }});
              driver.attach();
              // The step clicks IDYES, and the first check expects that answer to come back as
              // SAR_FAIL.
              const uint32_t result = lib.printStatus(0x63C3);
              driver.stop();
              std::string problems = check(result == SAR_FAIL, "Yes answers SAR_FAIL") +
                                     check(driver.stepsDone() == 1, "one message box") +
                                     check(dialogThread == gui.get_id(), "shown on the GUI thread");
              // quit is posted to the application's own event loop rather than called from here;
              // join then waits for exec to return and the application to be destroyed, and only
              // after that is the library unloaded.
              QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
              gui.join();
              lib.unload();
              return problems;
            }),
            "");
}

// One selection through the library's own GUI thread.
std::string selectOnOwnThread(YlvaneLibrary& lib) {
  char a[] = "KEY A";
  char b[] = "KEY B";
  char* labels[] = {a, b};
  std::thread::id dialogThread;
  WindowDriver driver({[&](QWidget* w) {
    dialogThread = std::this_thread::get_id();
    w->findChild<QComboBox*>("5002")->setCurrentIndex(1);
    click(w, "IDOK");
  }});
  driver.attach();
  // Starting at 9, neither 0 nor 1, an index the call leaves untouched cannot pass the index == 1
  // check.
  int32_t index = 9;
  const uint32_t result = lib.selectLabel(labels, 2, &index);
  driver.stop();
  return check(result == SAR_OK && index == 1, "selection answered") +
         check(driver.stepsDone() == 1, "one dialog") +
         check(dialogThread != std::thread::id() && dialogThread != std::this_thread::get_id(),
               "shown on another thread");
}

TEST(YlvaneHosts, NoApplicationStartsOwnGuiThreadUntilUnloaded) {
  EXPECT_EQ(regtest::inChild([]() -> std::string {
              setenv("QT_QPA_PLATFORM", "offscreen", 1);
              YlvaneLibrary lib;
              if (!lib.load()) return dlerror();
              std::string problems = selectOnOwnThread(lib);
              // The library's application stays alive between calls while the library is loaded.
              problems += check(QCoreApplication::instance() != nullptr, "application kept");
              // With 0 the processing window is shown and with 1 it is destroyed, as the labels in
              // the no-display test name them.
              problems += check(lib.processing(0) == SAR_OK && lib.processing(1) == SAR_OK,
                                "processing window");
              lib.unload();
              // After unload the process has no application left, which shows the library's GUI
              // thread and its application are gone.
              problems += check(QCoreApplication::instance() == nullptr, "GUI thread ended");
              // Loaded again, the library starts a new one.
              if (!lib.load()) return problems + dlerror();
              problems += selectOnOwnThread(lib);
              lib.unload();
              return problems;
            }),
            "");
}

// A QCoreApplication cannot show widgets, so each call is expected to fail and leave the index at
// its starting value of 3.
TEST(YlvaneHosts, CoreApplicationOnlyShowsNothing) {
  EXPECT_EQ(regtest::inChild([]() -> std::string {
              setenv("QT_QPA_PLATFORM", "offscreen", 1);
              char name[] = "host";
              char* argv[] = {name, nullptr};
              int argc = 1;
              QCoreApplication app(argc, argv);
              YlvaneLibrary lib;
              if (!lib.load()) return dlerror();
              int32_t index = 3;
              char label[] = "KEY";
              char* labels[] = {label};
              std::string problems =
                  check(lib.selectLabel(labels, 1, &index) == SAR_FAIL && index == 3, "select") +
                  check(lib.printStatus(0) == SAR_FAIL, "status");
              lib.unload();
              return problems;
            }),
            "");
}

struct NoDisplayCase {
  const char* name;
  // The same nullptr-means-unset rule holds for display below; set() in each child turns it into
  // unsetenv.
  const char* platform;  // QT_QPA_PLATFORM, nullptr: unset
  const char* display;   // DISPLAY, nullptr: unset
};

TEST(YlvaneHosts, NoDisplayFailsCleanly) {
  const NoDisplayCase cases[] = {
      {"nothing set", nullptr, nullptr},
      {"display without server", nullptr, ":4711"},
      {"xcb without server", "xcb", ":4711"},
      {"xcb without display", "xcb", nullptr},
      {"wayland without compositor", "wayland", nullptr},
  };
  // One runtime folder is made before the children start, shared by every case and removed once
  // all of them have run.
  const std::string runtime = std::filesystem::temp_directory_path() / "velk-ylvane-runtime";
  std::filesystem::create_directories(runtime);
  for (const NoDisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(regtest::inChild([&]() -> std::string {
                auto set = [](const char* name, const char* value) {
                  value != nullptr ? setenv(name, value, 1) : unsetenv(name);
                };
                set("QT_QPA_PLATFORM", c.platform);
                set("DISPLAY", c.display);
                // WAYLAND_DISPLAY is cleared in every case, so a value inherited from the parent's
                // environment cannot reach a running compositor.
                unsetenv("WAYLAND_DISPLAY");
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                YlvaneLibrary lib;
                if (!lib.load()) return dlerror();
                char label[] = "KEY";
                char* labels[] = {label};
                int32_t index = 3;
                uint8_t pin[9];
                // The PIN buffer is filled with 0x5A and length starts at -1 so the checks can see
                // that the failing call wrote into neither.
                std::memset(pin, 0x5A, sizeof pin);
                int32_t length = -1;
                std::string problems =
                    check(lib.selectLabel(labels, 1, &index) == SAR_FAIL && index == 3, "select") +
                    check(lib.getUserPin(pin, &length) == SAR_FAIL && length == -1 && pin[0] == 0x5A,
                          "pin") +
                    check(lib.printStatus(0x63C1) == SAR_FAIL, "status") +
                    check(lib.processing(0) == SAR_FAIL, "processing shown") +
                    check(lib.processing(1) == SAR_OK, "processing destroyed") +
                    check(QCoreApplication::instance() == nullptr, "no application made");
                lib.unload();
                return problems;
              }),
              "");
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
