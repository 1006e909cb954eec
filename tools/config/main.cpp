// Quillset: edits whether the key manager starts with the system and whether
// it opens the authority's web page when a token is inserted.
#include <QApplication>

#include <filesystem>
#include <string>

#include "ui/quillset_dialog.h"

int main(int argc, char** argv) {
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
