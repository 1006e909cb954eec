// Preloaded into a copy of quillset by the program test: ticks "开机启动"
// and presses OK in the first window, as a user would.
#include <QCheckBox>
#include <QWidget>

#include "window_driver.h"

namespace {

struct Autopilot {
  dialogtest::WindowDriver driver{{[](QWidget* window) {
    if (auto* box = window->findChild<QCheckBox*>(QStringLiteral("1000"))) box->setChecked(true);
    dialogtest::click(window, "1001");
  }}};
  Autopilot() { driver.attach(); }
};

Autopilot autopilot;

}  // namespace
