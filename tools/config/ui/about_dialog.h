// Dialog 100: "About Quillset".
#ifndef VELK_TOOLS_CONFIG_UI_ABOUT_DIALOG_H
#define VELK_TOOLS_CONFIG_UI_ABOUT_DIALOG_H

#include <QDialog>

namespace quillset {

// Holds no state; its constructor builds every child widget, all owned by the dialog.
class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent);
};

}  // namespace quillset

#endif
