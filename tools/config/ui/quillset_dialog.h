// Dialog 102 "配置": the two user settings.
#ifndef VELK_TOOLS_CONFIG_UI_QUILLSET_DIALOG_H
#define VELK_TOOLS_CONFIG_UI_QUILLSET_DIALOG_H

#include <QDialog>

#include <string>

class QCheckBox;

namespace quillset {

class QuillsetDialog : public QDialog {
 public:
  // programFolder: Quillset's own folder, ending with '/'; the key manager
  // is started from there.
  explicit QuillsetDialog(std::string programFolder);

 private:
  // Writes both settings and closes; a write that fails (no root rights)
  // says so and keeps the dialog open.
  void save();
  void showAbout();

  std::string programFolder_;
  QCheckBox* startWithSystem_;
  QCheckBox* popupOnInsert_;
};

}  // namespace quillset

#endif
