/*
 * Three modal PIN dialogs: one PIN entry, a new PIN with confirmation for format or unlock, and a
 * PIN change. Each OnOK checks the fields; on a problem it shows a message and keeps the dialog
 * open, otherwise it stores the ANSI bytes and accepts. run then swaps the bytes out to the caller
 * and clears the fields, so a reused dialog starts empty. Secrets are wiped once no longer needed,
 * and again by the destructors.
 */
#include "app/ui/pin_dialogs.h"

#include "app/ui/km_widgets.h"
#include "app/ui/pin_rules.h"

#include <QLineEdit>

namespace tessmoor::app {
namespace {

// Any result other than Accepted, including closing the window, counts as Cancel.
PromptResult Run(QDialog& dialog, QLineEdit* first) {
  first->setFocus();
  return dialog.exec() == QDialog::Accepted ? PromptResult::Ok : PromptResult::Cancel;
}

}  // namespace

CVELKPinInputDlg::CVELKPinInputDlg(Language language) : CVELKBaseDlg("101", language, Q(zh::kPinInputTitle)) {
  pin_ = AddField(IDT_PIN, "1001");
}

CVELKPinInputDlg::~CVELKPinInputDlg() { Wipe(entered_); }

PromptResult CVELKPinInputDlg::run(std::string& pin) {
  const PromptResult result = Run(*this, pin_);
  // The swap hands over the bytes without a copy and moves the caller's old contents into
  // entered_, which the next line wipes.
  if (result == PromptResult::Ok) pin.swap(entered_);
  Wipe(entered_);
  pin_->clear();
  return result;
}

void CVELKPinInputDlg::OnOK() {
  Wipe(entered_);
  entered_ = SecretText(pin_, language_);
  // Empty means either no input or a character the code page lacks, since SecretText returns
  // nothing for both.
  if (entered_.empty()) {
    ShowBox(this, zh::kPinEmpty, zh::kErrorCaption, BoxIcon::None, BoxButtons::Ok, language_);
    pin_->setFocus();
    return;
  }
  accept();
}

CVELKUnlockDlg::CVELKUnlockDlg(Language language, NewPinMode mode)
    : CVELKBaseDlg("103", language, Q(mode == NewPinMode::Format ? zh::kFormatTitle : zh::kUnlockTitle)) {
  pin_ = AddField(IDT_NEW_PIN, "1010");
  confirm_ = AddField(IDT_CONFIRM_PIN, "1011");
}

CVELKUnlockDlg::~CVELKUnlockDlg() { Wipe(entered_); }

PromptResult CVELKUnlockDlg::run(std::string& pin) {
  const PromptResult result = Run(*this, pin_);
  if (result == PromptResult::Ok) pin.swap(entered_);
  Wipe(entered_);
  pin_->clear();
  confirm_->clear();
  return result;
}

void CVELKUnlockDlg::OnOK() {
  std::string pin = SecretText(pin_, language_);
  std::string confirm = SecretText(confirm_, language_);
  const NewPinProblem problem = CheckNewPin(pin, confirm);
  Wipe(confirm);
  if (problem != NewPinProblem::None) {
    Wipe(pin);
    const bool empty = problem == NewPinProblem::Empty;
    ShowBox(this, empty ? zh::kPinEmpty : zh::kPinsDiffer, zh::kErrorCaption, BoxIcon::Error, BoxButtons::Ok,
            language_);
    (empty ? pin_ : confirm_)->setFocus();
    return;
  }
  Wipe(entered_);
  entered_.swap(pin);
  accept();
}

CVELKPinChangeDlg::CVELKPinChangeDlg(Language language) : CVELKBaseDlg("102", language, Q(IDS_SET_PIN, language)) {
  old_ = AddField(IDT_OLD_PIN, "1004");
  new_ = AddField(IDT_NEW_PIN, "1005");
  confirm_ = AddField(IDT_CONFIRM_PIN, "1006");
}

CVELKPinChangeDlg::~CVELKPinChangeDlg() {
  Wipe(oldEntered_);
  Wipe(newEntered_);
}

PromptResult CVELKPinChangeDlg::run(std::string& oldPin, std::string& newPin) {
  const PromptResult result = Run(*this, old_);
  if (result == PromptResult::Ok) {
    oldPin.swap(oldEntered_);
    newPin.swap(newEntered_);
  }
  Wipe(oldEntered_);
  Wipe(newEntered_);
  for (QLineEdit* f : {old_, new_, confirm_}) f->clear();
  return result;
}

void CVELKPinChangeDlg::OnOK() {
  std::string oldPin = SecretText(old_, language_);
  std::string newPin = SecretText(new_, language_);
  std::string confirm = SecretText(confirm_, language_);
  const auto problem = CheckPinChange(oldPin, newPin, confirm);
  Wipe(confirm);
  if (problem) {
    Wipe(oldPin);
    Wipe(newPin);
    // CheckPinChange supplies the id of the message to show, and focus stays where it was.
    ShowBox(this, Text(*problem, language_), Text(IDS_ERROR, language_), BoxIcon::Error, BoxButtons::Ok, language_);
    return;
  }
  Wipe(oldEntered_);
  Wipe(newEntered_);
  oldEntered_.swap(oldPin);
  newEntered_.swap(newPin);
  accept();
}

}  // namespace tessmoor::app
