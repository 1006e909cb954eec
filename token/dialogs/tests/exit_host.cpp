// A plain program that loads libylvane.so, so the library runs its own GUI
// thread, and then ends by returning from main: with the library still
// loaded ("keep") or after unloading it ("unload"). Built twice: linked with
// Qt and the window driver, it answers a selection, a PIN and a question;
// without Qt (Qt then comes with the library), it shows the processing window
// and leaves it shown. Prints "answered" when every call came back as
// expected; the exit status tells whether the process ended cleanly.
#include <cstdio>
#include <cstring>
#include <string>

#include "skf/skf_results.h"
#include "ylvane_library.h"

#ifdef EXIT_HOST_DRIVEN
#include <QComboBox>

#include "window_driver.h"
#endif

namespace {

#ifdef EXIT_HOST_DRIVEN
bool answerDialogs(dialogtest::YlvaneLibrary& lib) {
  using dialogtest::click;
  dialogtest::WindowDriver driver({
      [](QWidget* w) {
        w->findChild<QComboBox*>("5002")->setCurrentIndex(1);
        click(w, "IDOK");
      },
      [](QWidget* w) {
        dialogtest::typeInto(w, "5003", "1234");
        click(w, "IDOK");
      },
      [](QWidget* w) { click(w, "IDNO"); },
  });
  driver.attach();
  char a[] = "KEY A";
  char b[] = "KEY B";
  char* labels[] = {a, b};
  int32_t index = -1;
  uint8_t pin[9] = {};
  int32_t length = 0;
  const bool selected = lib.selectLabel(labels, 2, &index) == SAR_OK && index == 1;
  const bool entered = lib.getUserPin(pin, &length) == SAR_OK && length == 4 &&
                       std::memcmp(pin, "1234", 5) == 0;
  const bool asked = lib.printStatus(0x63C3) == SAR_OK;
  driver.stop();
  return selected && entered && asked && driver.stepsDone() == 3 && driver.extraWindows().empty();
}
#else
bool answerDialogs(dialogtest::YlvaneLibrary&) { return true; }
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "keep" && mode != "unload") {
    std::fprintf(stderr, "usage: %s keep|unload\n", argv[0]);
    return 2;
  }
  dialogtest::YlvaneLibrary lib;
  if (!lib.load()) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const bool answered = answerDialogs(lib) && lib.processing(0) == SAR_OK;
  if (mode == "unload") lib.unload();
  if (!answered) return 1;
  std::printf("answered\n");
  std::fflush(stdout);  // seen even when the exit that follows fails
  return 0;
}
