// Quillset: edits whether the key manager starts with the system and whether
// it opens the authority's web page when a token is inserted.
#include <QApplication>

#include <filesystem>
#include <string>

#include "terminal/help_version.h"
#include "ui/quillset_dialog.h"

namespace {

constexpr const char* kUsage =
    "usage: quillset\n"
    "The configuration dialog: whether the key manager starts with the session (the\n"
    "Run value \"Tessmoor\" and the autostart entry) and whether it opens the\n"
    "authority's page when a token is inserted (\"VELKPOPUP\"). Both are machine\n"
    "settings: run it as root to change them.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = velk::terminal::AnswerHelpOrVersion(argc, argv, "quillset", kUsage)) return *answered;
  QApplication app(argc, argv);
  // The key manager lives in Quillset's own folder.
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string folder =
      (ec ? QCoreApplication::applicationDirPath().toStdString() : program.parent_path().string()) +
      "/";
  quillset::QuillsetDialog dialog(folder);
  dialog.exec();
  return 0;
}
