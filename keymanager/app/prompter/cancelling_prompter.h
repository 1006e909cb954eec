// The prompter of a program that runs as a service: nobody sits in front of
// it, so every dialog is answered as cancelled at once (a message box as
// Cancel, a consent as no, a choice as none) and never waits. The texts of
// message boxes go to the notice sink (the service's log), as they would
// otherwise be lost.
#ifndef TESSMOOR_APP_PROMPTER_CANCELLING_PROMPTER_H
#define TESSMOOR_APP_PROMPTER_CANCELLING_PROMPTER_H

#include "app/prompter/prompter.h"

#include <functional>

namespace tessmoor::app {

// caption, text
using PromptNotice = std::function<void(std::u16string_view, std::u16string_view)>;

class CancellingPrompter : public Prompter {
 public:
  explicit CancellingPrompter(PromptNotice notice = {}) : notice_(std::move(notice)) {}

  PromptResult AskPin(std::string& pin) override;
  PromptResult AskNewPin(NewPinMode mode, std::string& pin) override;
  PromptResult AskPinChange(std::string& oldPin, std::string& newPin) override;
  BoxAnswer Message(std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                    BoxButtons buttons) override;
  std::optional<FileChoice> ChooseSaveFile(std::u16string_view title, const std::vector<FileFilter>& filters) override;
  std::optional<FileChoice> ChooseOpenFile(std::u16string_view title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> ChooseFolder(std::u16string_view title) override;
  bool AskConsent(std::u16string_view text, std::u16string_view caption) override;
  void ShowCertificate(const std::shared_ptr<CX509Certificate>& certificate) override;

 private:
  PromptNotice notice_;
};

}  // namespace tessmoor::app

#endif
