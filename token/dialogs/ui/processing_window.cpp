#include "ui/processing_window.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include "qtbase/dialog_font.h"
#include "ui/texts.h"

namespace ylvane {
namespace {

// The one window slot; touched only on the GUI thread.
QPointer<QDialog>& slot() {
  static QPointer<QDialog> window;
  return window;
}

}  // namespace

void showProcessingWindow() {
  if (slot()) return;
  auto* window = new QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
  window->setObjectName(QStringLiteral("5002"));
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  const velk::qtbase::DialogUnits du = velk::qtbase::setUpDialog(window, 187, 34);
  // Without a title bar the modal frame is drawn by a raised panel.
  auto* frame = new QFrame(window);
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setLineWidth(2);
  frame->setGeometry(0, 0, window->width(), window->height());
  du.place(new QLabel(QString::fromUtf8(texts::kProcessing), window), 72, 13, 43, 8);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = window->rect();
    area.moveCenter(screen->availableGeometry().center());
    window->move(area.topLeft());
  }
  // A host that ends its application with the window shown frees it then.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, window,
                   [] { destroyProcessingWindow(); });
  slot() = window;
  window->show();
}

void destroyProcessingWindow() {
  QDialog* window = slot();
  slot() = nullptr;
  delete window;
}

bool processingWindowShown() { return !slot().isNull(); }

}  // namespace ylvane
