/*
 * Answers every prompt as cancelled without waiting: PIN outputs are cleared, choices come back
 * empty, and only Message and AskConsent pass their texts to the notice sink, caption first.
 */
#include "app/prompter/cancelling_prompter.h"

namespace tessmoor::app {

PromptResult CancellingPrompter::AskPin(std::string& pin) {
  // Cleared so that a caller reading the PIN after a cancel never sees what the string held
  // before.
  pin.clear();
  return PromptResult::Cancel;
}

PromptResult CancellingPrompter::AskNewPin(NewPinMode, std::string& pin) {
  pin.clear();
  return PromptResult::Cancel;
}

PromptResult CancellingPrompter::AskPinChange(std::string& oldPin, std::string& newPin) {
  oldPin.clear();
  newPin.clear();
  return PromptResult::Cancel;
}

// Cancel is returned even for a box whose only button is Ok, and the sink is skipped when none was
// given.
BoxAnswer CancellingPrompter::Message(std::u16string_view text, std::u16string_view caption, BoxIcon, BoxButtons) {
  if (notice_) notice_(caption, text);
  return BoxAnswer::Cancel;
}

std::optional<FileChoice> CancellingPrompter::ChooseSaveFile(std::u16string_view, const std::vector<FileFilter>&) {
  return std::nullopt;
}

std::optional<FileChoice> CancellingPrompter::ChooseOpenFile(std::u16string_view, const std::vector<FileFilter>&) {
  return std::nullopt;
}

std::optional<std::string> CancellingPrompter::ChooseFolder(std::u16string_view) { return std::nullopt; }

bool CancellingPrompter::AskConsent(std::u16string_view text, std::u16string_view caption) {
  if (notice_) notice_(caption, text);
  return false;
}

void CancellingPrompter::ShowCertificate(const std::shared_ptr<CX509Certificate>&) {}

}  // namespace tessmoor::app
