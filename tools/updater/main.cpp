// Brevlift: checks for and installs a new version of the client suite.
// Started by the key manager with one argument
// "appfile|configuration address|program folder|current version", or by
// hand without one to update the key manager in its own folder.
#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/update/update_file_info.h"
#include "files/file_replace.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "ui/brevlift_dialog.h"
#include "ui/installer.h"
#include "terminal/help_version.h"
#include "velk/platform.h"

namespace {

using tessmoor::update::FromUtf8;

constexpr const char* kUsage =
    "usage: brevlift [\"APPFILE|CONFIGURATION ADDRESS|PROGRAM FOLDER|CURRENT VERSION\"]\n"
    "The update dialog: checks for a new version of the client suite and installs it.\n"
    "Started by the key manager with the one argument of four fields; started by hand\n"
    "without it, it updates the key manager in its own folder from the update server\n"
    "(HKLM \"SOFTWARE\\VELK\\VELKUKeyManager\" \"UpdateHost\").\n";

// The update server's host is a setting ("UpdateHost"); the port and the
// path are the product's.
std::u16string DefaultConfigAddress() {
  std::string host = "localhost";
  if (tessmoor::RegKey key = tessmoor::RegKey::Open(VELK_HKEY_LOCAL_MACHINE,
                                                    tessmoor::kKeyManagerConfigKey)) {
    if (auto value = tessmoor::ReadString(key.get(), "UpdateHost"); value && !value->empty()) {
      host = *value;
    }
  }
  return FromUtf8("http://" + host + ":10086/productWeb/package/VELK_ZPH/UpdateConfig.xml");
}

std::u16string WindowsFolder() {
  char path[4096];
  const size_t n = velk_map_path("C:\\Windows\\", path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};
  return brevlift::WithSlash(FromUtf8(std::string(path, n)));
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = velk::terminal::AnswerHelpOrVersion(argc, argv, "brevlift", kUsage)) return *answered;
  QApplication app(argc, argv);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto download = velk::files::MakePrivateFolder("brevlift-");
  if (!download) {
    std::perror("brevlift: no private download folder could be made");
    return 1;
  }

  brevlift::DialogSetup setup;
  if (argc > 1) setup.commandLine = QString::fromLocal8Bit(argv[1]).toStdU16String();
  setup.programFolder = brevlift::WithSlash(FromUtf8(self.parent_path().string()));
  setup.windowsFolder = WindowsFolder();
  setup.downloadFolder = brevlift::WithSlash(FromUtf8(download->string()));
  setup.defaultConfigAddress = DefaultConfigAddress();
  setup.language = brevlift::UserLanguage();
  bool installerStarted = false;
  brevlift::BrevliftDialog* dialog = nullptr;
  setup.startInstaller = [&](const std::u16string& path) {
    if (brevlift::StartInstaller(path)) {
      installerStarted = true;
      dialog->accept();  // the program ends at once
    }
  };
  brevlift::BrevliftDialog window(std::move(setup));
  dialog = &window;
  window.exec();
  // The download folder goes with the run, unless an installer runs from it.
  if (!installerStarted) std::filesystem::remove_all(*download, ec);
  return 0;
}
