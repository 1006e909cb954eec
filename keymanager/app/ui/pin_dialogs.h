// The three PIN dialogs: PIN entry (101), new PIN for unlocking or
// formatting (103) and PIN change (102). Each keeps its entries as ANSI
// bytes until the caller takes them; run() returns the end value (1 OK,
// 2 cancelled).
#ifndef TESSMOOR_APP_UI_PIN_DIALOGS_H
#define TESSMOOR_APP_UI_PIN_DIALOGS_H

#include "app/prompter/prompter.h"
#include "app/ui/velk_base_dlg.h"

#include <string>

namespace tessmoor::app {

class CVELKPinInputDlg : public CVELKBaseDlg {
 public:
  explicit CVELKPinInputDlg(Language language);
  ~CVELKPinInputDlg() override;
  PromptResult run(std::string& pin);

 private:
  void OnOK() override;
  QLineEdit* pin_;
  std::string entered_;
};

class CVELKUnlockDlg : public CVELKBaseDlg {
 public:
  CVELKUnlockDlg(Language language, NewPinMode mode);
  ~CVELKUnlockDlg() override;
  PromptResult run(std::string& pin);

 private:
  void OnOK() override;
  QLineEdit* pin_;
  QLineEdit* confirm_;
  std::string entered_;
};

class CVELKPinChangeDlg : public CVELKBaseDlg {
 public:
  explicit CVELKPinChangeDlg(Language language);
  ~CVELKPinChangeDlg() override;
  PromptResult run(std::string& oldPin, std::string& newPin);

 private:
  void OnOK() override;
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirm_;
  std::string oldEntered_;
  std::string newEntered_;
};

}  // namespace tessmoor::app

#endif
