// The three PIN dialogs: PIN entry (101), new PIN for unlocking or
// formatting (103) and PIN change (102). Each keeps its entries as ANSI
// bytes until the caller takes them; run() returns the end value (1 OK,
// 2 cancelled).
#ifndef TESSMOOR_APP_UI_PIN_DIALOGS_H
#define TESSMOOR_APP_UI_PIN_DIALOGS_H

#include "app/prompter/prompter.h"
#include "app/ui/km_dialog.h"

#include <string>

namespace tessmoor::app {

class PinInputDialog : public EntryDialog {
 public:
  explicit PinInputDialog(Language language);
  ~PinInputDialog() override;
  PromptResult run(std::string& pin);

 private:
  void Check() override;
  QLineEdit* pin_;
  std::string entered_;
};

class UnlockDialog : public EntryDialog {
 public:
  UnlockDialog(Language language, NewPinMode mode);
  ~UnlockDialog() override;
  PromptResult run(std::string& pin);

 private:
  void Check() override;
  QLineEdit* pin_;
  QLineEdit* confirm_;
  std::string entered_;
};

class PinChangeDialog : public EntryDialog {
 public:
  explicit PinChangeDialog(Language language);
  ~PinChangeDialog() override;
  PromptResult run(std::string& oldPin, std::string& newPin);

 private:
  void Check() override;
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirm_;
  std::string oldEntered_;
  std::string newEntered_;
};

}  // namespace tessmoor::app

#endif
