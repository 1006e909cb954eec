// Dialog 5001: enter the user PIN.
#ifndef VELK_DIALOGS_UI_INPUT_PIN_DIALOG_H
#define VELK_DIALOGS_UI_INPUT_PIN_DIALOG_H

#include <QDialog>

#include <string>

class QLineEdit;

namespace ylvane {

// The dialog keeps the PIN text in this many bytes with a NUL.
inline constexpr size_t kPinTextCapacity = 64;

class InputPinDialog : public QDialog {
 public:
  InputPinDialog();

  // Runs the dialog modally with an empty field. On OK, true with pin = the
  // entered text in GBK, at most kPinTextCapacity - 1 bytes, or empty when
  // it holds a character GBK lacks; the field is emptied before returning
  // either way.
  bool run(std::string* pin);

 private:
  QLineEdit* edit_;
};

}  // namespace ylvane

#endif
