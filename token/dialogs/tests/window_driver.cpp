/*
 * Drives a test's dialogs from the GUI thread. attach starts a watcher thread that waits for a
 * QApplication. Once one exists, it queues onto that application's thread the creation of a 10 ms
 * QTimer whose ticks call poll. Each tick, poll hands at most one newly visible top-level window
 * either to the next step, or records its title and closes it. stop sets stopping_, joins the
 * watcher, then deletes the timer on the application's thread and waits for that. The helpers find
 * a window's children by object name.
 */
#include "window_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <future>

namespace dialogtest {

WindowDriver::WindowDriver(std::vector<Step> steps) : steps_(std::move(steps)) {}

WindowDriver::~WindowDriver() { stop(); }

void WindowDriver::attach() {
  watcher_ = std::thread([this] {
    QCoreApplication* app = nullptr;
    // 2000 tries of 5 ms each: the watcher gives up after about ten seconds without an
    // application.
    for (int i = 0; i < 2000 && !stopping_; ++i) {
      app = QCoreApplication::instance();
      if (app != nullptr) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (app == nullptr || stopping_) return;
    // The timer is made inside the application's thread, so its timeouts, and therefore poll and
    // the steps, run there.
    QMetaObject::invokeMethod(
        app,
        [this] {
          std::lock_guard lock(mutex_);
          // A stop that ran before this queued call arrives has already deleted nothing, so the
          // check keeps a timer from starting that nobody would delete.
          if (stopping_) return;
          auto* timer = new QTimer(QCoreApplication::instance());
          QObject::connect(timer, &QTimer::timeout, timer, [this] { poll(); });
          timer->start(10);
          timer_ = timer;
        },
        Qt::QueuedConnection);
  });
}

void WindowDriver::stop() {
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  auto drop = [this] {
    std::lock_guard lock(mutex_);
    // timer_ is a QPointer: it is null when no timer was made or the application already destroyed
    // it, and deleting null does nothing.
    delete timer_.data();
  };
  // Qt runs it at once on the application's thread; from another thread it
  // is queued and waited for. QThread::currentThread() would instead make Qt
  // data for a thread that is not Qt's, never freed when that is the main
  // thread.
  std::promise<void> dropped;
  QMetaObject::invokeMethod(
      app,
      [&] {
        drop();
        dropped.set_value();
      },
      Qt::AutoConnection);
  // Once this returns no tick can call poll again, so the destructor may free the driver.
  dropped.get_future().wait();
}

std::vector<std::string> WindowDriver::extraWindows() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

void WindowDriver::poll() {
  // Windows destroyed since the last tick have null pointers and are dropped, keeping the list to
  // live windows.
  std::erase_if(seen_, [](const QPointer<QWidget>& w) { return w.isNull(); });
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || window->windowType() == Qt::Popup ||
        window->windowType() == Qt::ToolTip) {
      continue;
    }
    if (std::any_of(seen_.begin(), seen_.end(),
                    [window](const QPointer<QWidget>& w) { return w.data() == window; })) {
      continue;
    }
    seen_.emplace_back(window);
    // next_ is atomic because stepsDone reads it from the test's thread.
    const int index = next_.load();
    if (index < static_cast<int>(steps_.size())) {
      next_ = index + 1;
      // With two steps, the first two new windows go to them and a third one reaches the else
      // branch.
      steps_[static_cast<size_t>(index)](window);
    } else {
      {
        std::lock_guard lock(mutex_);
        extra_.push_back(window->windowTitle().toStdString());
      }
      // Closing the window also ends a dialog's modal exec, so the call that opened it returns
      // instead of hanging.
      window->close();
    }
    return;  // one window per poll: a step may open or close others
  }
}

QAbstractButton* button(QWidget* window, const char* objectName) {
  return window->findChild<QAbstractButton*>(QString::fromLatin1(objectName));
}

void click(QWidget* window, const char* objectName) {
  QAbstractButton* b = button(window, objectName);
  if (b == nullptr) {
    ADD_FAILURE() << "no button " << objectName << " in " << window->windowTitle().toStdString();
    // The window is closed so the code under test does not wait on a step that cannot act.
    window->close();
    return;
  }
  QTest::mouseClick(b, Qt::LeftButton);
}

void typeInto(QWidget* window, const char* objectName, const QString& text) {
  auto* edit = window->findChild<QLineEdit*>(QString::fromLatin1(objectName));
  if (edit == nullptr) {
    ADD_FAILURE() << "no edit " << objectName;
    return;
  }
  edit->setFocus();
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // ASCII is typed as key clicks; anything else goes in as an input-method commit string.
    if (c.unicode() < 0x80) {
      QTest::keyClicks(edit, QString(c));
    } else {
      // Chinese (or an emoji, both halves of its surrogate pair) arrives as
      // an input method's commit, one character at a time.
      const qsizetype units = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
      QInputMethodEvent commit;
      commit.setCommitString(text.mid(i, units));
      QApplication::sendEvent(edit, &commit);
      // An emoji is two UTF-16 units, so units is 2 and i skips its low half; a lone high
      // surrogate at the end is sent by itself.
      i += units - 1;
    }
  }
}

BoxTexts boxTexts(QWidget* window) {
  BoxTexts texts;
  texts.caption = window->windowTitle();
  // For a window that is no QMessageBox, only the caption is filled.
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    texts.text = box->text();
    for (QAbstractButton* b : box->buttons()) texts.buttons.push_back(b->text());
  }
  return texts;
}

}  // namespace dialogtest
