// Saves a PNG of every dialog of Ylvane, Quillset, Brevlift and the key
// manager for the reviewer:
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

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "app/model/key_device.h"
#include "app/ui/velk_about_dlg.h"
#include "app/ui/cert_view_dialog.h"
#include "app/ui/velk_show_cert_dlg.h"
#include "app/ui/qt_prompter.h"
#include "ui/brevlift_dialog.h"
#include "ui/quillset_dialog.h"
#include "window_driver.h"
#include "ylvane_library.h"

namespace {

using dialogtest::WindowDriver;

// Set by main before any picture is taken; saved counts only the PNGs written successfully and is
// compared with kExpected at the end.
QString outputFolder;
int saved = 0;

// The widget is rendered with grab into OUTPUT_FOLDER/name.png; a failed save is reported on
// stderr and not counted, so main's final count then fails the run.
void save(QWidget* window, const char* name) {
  const QString path = outputFolder + "/" + name + ".png";
  if (window->grab().save(path)) {
    ++saved;
    std::printf("%s\n", qPrintable(path));
  } else {
    std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
  }
}

// The step keeps name and button as raw pointers, so the strings must outlive the driver;
// keyManagerWindows holds its names in std::string variables for this reason.
WindowDriver::Step grabThen(const char* name, const char* button) {
  return [name, button](QWidget* w) {
    save(w, name);
    dialogtest::click(w, button);
  };
}

// Steps are taken in the order windows appear, so they must match the call order below: the
// selection, the PIN, then the three printStatus message boxes.
void ylvaneWindows(dialogtest::YlvaneLibrary& lib) {
  WindowDriver driver({grabThen("5000-select", "IDOK"),
                       [](QWidget* w) {
                         // The PIN is typed before the grab so the picture shows a filled field.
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
  // Results are ignored here; a window that never appears shows up as a missing picture in main's
  // count.
  lib.selectLabel(labels, 2, &index);
  uint8_t pin[16] = {};
  int32_t length = 0;
  lib.getUserPin(pin, &length);
  lib.printStatus(0x63C0);
  lib.printStatus(0x63C3);
  lib.printStatus(0x6A88);
  driver.stop();

  // The processing window is not given to the driver, which is already stopped; it is found among
  // the top-level widgets by its object name and waited on for 100 ms so it has painted before the
  // grab.
  lib.processing(0);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("5002")) {
      QTest::qWait(100);
      save(w, "5002-processing");
    }
  }
  // Destroys the processing window again before the other programs' windows are shown.
  lib.processing(1);
}

void quillsetWindows() {
  quillset::QuillsetDialog dialog("/opt/velk/");
  // Checkbox 1002 is ticked before showing so the picture shows that state.
  dialog.findChild<QCheckBox*>(QStringLiteral("1002"))->setChecked(true);
  dialog.show();
  QTest::qWait(100);
  save(&dialog, "quillset");
  WindowDriver driver({grabThen("quillset-about", "IDOK")});
  // The main dialog is already shown, so it is ignored and only the about box opened by the click
  // below counts as the driver's step.
  driver.ignore(&dialog);
  driver.attach();
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("about")), Qt::LeftButton);
  driver.stop();
  dialog.reject();
}

// Brevlift as a user starts it by hand, in both languages, and its about box.
void brevliftWindows() {
  // Each language gives one picture of the main dialog, and only English adds the about box: three
  // in all.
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

// A self-signed certificate made in memory: the key manager's windows
// show real decoded fields.
std::shared_ptr<tessmoor::CX509Certificate> sampleCertificate(long serial, const char* cn, bool signature) {
  // A P-256 key signs its own certificate, version value 2 meaning X.509 v3, valid from 30 days
  // ago to a year ahead; the key usage extension follows the signature flag.
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -30L * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("VELK Test CA"), -1, -1, 0);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                              signature ? "critical,digitalSignature,nonRepudiation"
                                                        : "critical,keyEncipherment,dataEncipherment");
  X509_add_ext(cert, usage, -1);
  X509_EXTENSION_free(usage);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // i2d_X509 allocates der; FromBuffer returning 0 is taken as success, and on any failure nullptr
  // is returned after everything is freed.
  const int length = i2d_X509(cert, &der);
  auto out = std::make_shared<tessmoor::CX509Certificate>();
  const bool ok = length > 0 && out->FromBuffer(der, static_cast<uint32_t>(length)) == 0;
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok ? out : nullptr;
}

void keyManagerWindows() {
  using tessmoor::app::Language;
  // Same subject, consecutive serials, one certificate for signing and one for encipherment.
  const auto sign = sampleCertificate(0x1A2B, "Zhang San", true);
  const auto exch = sampleCertificate(0x1A2C, "Zhang San", false);
  if (!sign || !exch) {
    std::fprintf(stderr, "cannot make the sample certificates\n");
    return;
  }
  tessmoor::app::DeviceRecords devices;
  // One device holds both certificates and the other none.
  devices.devices = {std::make_shared<tessmoor::app::DeviceRecord>(
                         "VELK KEY", "VK2024000001", std::vector<std::shared_ptr<tessmoor::CX509Certificate>>{sign, exch}),
                     std::make_shared<tessmoor::app::DeviceRecord>(
                         "KEY 2", "VK2024000002", std::vector<std::shared_ptr<tessmoor::CX509Certificate>>{})};
  // Each language saves six pictures: the main window, three PIN prompts, the about box and the
  // certificate view.
  for (auto language : {Language::English, Language::Chinese}) {
    const std::string suffix = language == Language::English ? "-en" : "-zh";
    auto name = [&](const char* base) { return std::string(base) + suffix; };
    tessmoor::app::QtPrompter prompter(language);
    tessmoor::app::ShowCertDlgSetup setup;
    setup.devices = &devices;
    setup.prompter = &prompter;
    setup.language = language;
    setup.version = u"2.1.0.15";
    tessmoor::app::CVELKShowCertDlg window(std::move(setup));
    window.show();
    QTest::qWait(100);
    save(&window, name("km-108-main").c_str());

    const std::string s102 = name("km-102-pin-change"), s103 = name("km-103-unlock"), s101 = name("km-101-pin");
    WindowDriver driver({grabThen(s102.c_str(), "IDCANCEL"), grabThen(s103.c_str(), "IDCANCEL"),
                         grabThen(s101.c_str(), "IDCANCEL")});
    driver.ignore(&window);
    driver.attach();
    // The strings only receive output; every prompt is cancelled, so they stay unused.
    std::string a, b;
    prompter.AskPinChange(a, b);
    prompter.AskNewPin(tessmoor::app::NewPinMode::Unlock, a);
    prompter.AskPin(a);
    driver.stop();

    tessmoor::app::CVELKAboutDlg about(language, u"2.1.0.15");
    about.show();
    QTest::qWait(100);
    save(&about, name(language == Language::English ? "km-109-about" : "km-111-about").c_str());
    about.reject();

    tessmoor::app::CertViewDialog view(nullptr, *sign, language);
    view.show();
    QTest::qWait(100);
    save(&view, name("km-certview").c_str());
    view.reject();
    window.hide();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velk_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  // The application is made before the library loads, so the library finds one already in the
  // process.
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
  keyManagerWindows();
  lib.unload();
  // Six Ylvane windows, two Quillset, three Brevlift and twelve from the key manager make 23.
  constexpr int kExpected = 23;
  if (saved != kExpected) {
    std::fprintf(stderr, "saved %d of %d screenshots\n", saved, kExpected);
    return 1;
  }
  return 0;
}
