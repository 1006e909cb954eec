// The prompter bound to the key manager's Qt dialogs. Each prompt runs on
// the GUI thread (the caller's when it is that thread, else queued to it
// and waited for); where no widget can be shown the prompt fails.
#ifndef TESSMOOR_APP_UI_QT_PROMPTER_H
#define TESSMOOR_APP_UI_QT_PROMPTER_H

#include "app/prompter/prompter.h"
#include "app/texts/km_texts.h"

#include <QPointer>
#include <QWidget>

namespace tessmoor::app {

class QtPrompter : public Prompter {
 public:
  explicit QtPrompter(Language language) : language_(language) {}

  // The window that owns message boxes and the certificate view (none by
  // default: the dialogs have no owner).
  void setOwner(QWidget* owner) { owner_ = owner; }

  PromptResult AskPin(std::string& pin) override;
  PromptResult AskNewPin(NewPinMode mode, std::string& pin) override;
  PromptResult AskPinChange(std::string& oldPin, std::string& newPin) override;
  BoxAnswer Message(std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                    BoxButtons buttons) override;
  std::optional<FileChoice> ChooseSaveFile(std::u16string_view title,
                                           const std::vector<FileFilter>& filters) override;
  std::optional<FileChoice> ChooseOpenFile(std::u16string_view title,
                                           const std::vector<FileFilter>& filters) override;
  std::optional<std::string> ChooseFolder(std::u16string_view title) override;
  bool AskConsent(std::u16string_view text, std::u16string_view caption) override;
  void ShowCertificate(const std::shared_ptr<CX509Certificate>& certificate) override;

 private:
  std::optional<FileChoice> ChooseFile(bool save, std::u16string_view title, const std::vector<FileFilter>& filters);

  Language language_;
  QPointer<QWidget> owner_;
};

}  // namespace tessmoor::app

#endif
