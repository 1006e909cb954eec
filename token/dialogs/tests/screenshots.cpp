// Saves a PNG of every dialog of Ylvane, Quillset and Brevlift for the reviewer:
// velk_screenshots OUTPUT_FOLDER, run by scripts/screenshots under Xvfb.
// Ylvane is loaded by path and driven as in its tests; each window is
// grabbed as it appears, then answered.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/brevlift_dialog.h"
#include "ui/quillset_dialog.h"
#include "window_driver.h"
#include "ylvane_library.h"

namespace {

using dialogtest::WindowDriver;

QString outputFolder;
int saved = 0;

void save(QWidget* window, const char* name) {
  const QString path = outputFolder + "/" + name + ".png";
  if (window->grab().save(path)) {
    ++saved;
    std::printf("%s\n", qPrintable(path));
  } else {
    std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
  }
}

WindowDriver::Step grabThen(const char* name, const char* button) {
  return [name, button](QWidget* w) {
    save(w, name);
    dialogtest::click(w, button);
  };
}

void ylvaneWindows(dialogtest::YlvaneLibrary& lib) {
  WindowDriver driver({grabThen("5000-select", "IDOK"),
                       [](QWidget* w) {
                         dialogtest::typeInto(w, "5003", QStringLiteral("1234"));
                         save(w, "5001-pin");
                         dialogtest::click(w, "IDOK");
                       },
                       grabThen("msg-locked", "IDOK"), grabThen("msg-retry", "IDNO"),
                       grabThen("msg-failed", "IDOK")});
  driver.attach();
  // Token readers as they are named, and one label in Chinese ("设备 2").
  char first[] = "QMX CCID KEY 0 00 00";
  char second[] = "\xC9\xE8\xB1\xB8 2";
  char* labels[] = {first, second};
  int32_t index = 0;
  lib.selectLabel(labels, 2, &index);
  uint8_t pin[16] = {};
  int32_t length = 0;
  lib.getUserPin(pin, &length);
  lib.printStatus(0x63C0);
  lib.printStatus(0x63C3);
  lib.printStatus(0x6A88);
  driver.stop();

  lib.processing(0);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("5002")) {
      QTest::qWait(100);
      save(w, "5002-processing");
    }
  }
  lib.processing(1);
}

void quillsetWindows() {
  quillset::QuillsetDialog dialog("/opt/velk/");
  dialog.findChild<QCheckBox*>(QStringLiteral("1002"))->setChecked(true);
  dialog.show();
  QTest::qWait(100);
  save(&dialog, "quillset");
  WindowDriver driver({grabThen("quillset-about", "IDOK")});
  driver.ignore(&dialog);
  driver.attach();
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("about")), Qt::LeftButton);
  driver.stop();
  dialog.reject();
}

// Brevlift as a user starts it by hand, in both languages, and its about box.
void brevliftWindows() {
  for (auto language : {brevlift::Language::English, brevlift::Language::Chinese}) {
    brevlift::DialogSetup setup;
    setup.programFolder = u"/opt/velk/";
    setup.windowsFolder = u"/opt/velk/c/Windows/";
    setup.downloadFolder = u"/tmp/";
    setup.defaultConfigAddress = u"http://127.0.0.1:1/UpdateConfig.xml";
    setup.language = language;
    brevlift::BrevliftDialog dialog(std::move(setup));
    dialog.show();
    QTest::qWait(100);
    const bool english = language == brevlift::Language::English;
    save(&dialog, english ? "brevlift-en" : "brevlift-zh");
    if (english) {
      WindowDriver driver({grabThen("brevlift-about", "IDOK")});
      driver.ignore(&dialog);
      driver.attach();
      QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("16")), Qt::LeftButton);
      driver.stop();
    }
    dialog.reject();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velk_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  QApplication app(argc, argv);
  outputFolder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outputFolder);
  dialogtest::YlvaneLibrary lib;
  if (!lib.load()) {
    std::fprintf(stderr, "cannot load %s\n", YLVANE_LIBRARY);
    return 1;
  }
  ylvaneWindows(lib);
  quillsetWindows();
  brevliftWindows();
  lib.unload();
  constexpr int kExpected = 11;
  if (saved != kExpected) {
    std::fprintf(stderr, "saved %d of %d screenshots\n", saved, kExpected);
    return 1;
  }
  return 0;
}
