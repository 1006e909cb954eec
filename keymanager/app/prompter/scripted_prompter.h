// A prompter that answers from a script and records every prompt, for tests
// of the logic behind the dialogs. A prompt the script did not expect (none
// left, or another kind) is recorded with Unexpected set and answered as a
// cancel, so a test sees it instead of hanging.
#ifndef TESSMOOR_APP_PROMPTER_SCRIPTED_PROMPTER_H
#define TESSMOOR_APP_PROMPTER_SCRIPTED_PROMPTER_H

#include "app/prompter/prompter.h"

#include <deque>
#include <mutex>

namespace tessmoor::app {

enum class PromptKind { Pin, NewPin, PinChange, Message, SaveFile, OpenFile, Folder, Consent, Certificate };

struct ScriptedAnswer {
  PromptKind kind = PromptKind::Message;
  PromptResult result = PromptResult::Ok;
  std::string first;   // PIN, new PIN, old PIN, path or folder
  std::string second;  // new PIN of a change
  BoxAnswer box = BoxAnswer::Ok;
  size_t filter = 0;
  bool consent = false;

  static ScriptedAnswer Of(PromptKind kind, PromptResult result = PromptResult::Ok, std::string first = {},
                           std::string second = {}) {
    ScriptedAnswer a;
    a.kind = kind;
    a.result = result;
    a.first = std::move(first);
    a.second = std::move(second);
    return a;
  }
  static ScriptedAnswer Pin(std::string pin) { return Of(PromptKind::Pin, PromptResult::Ok, std::move(pin)); }
  static ScriptedAnswer NewPin(std::string pin) { return Of(PromptKind::NewPin, PromptResult::Ok, std::move(pin)); }
  static ScriptedAnswer PinChange(std::string oldPin, std::string newPin) {
    return Of(PromptKind::PinChange, PromptResult::Ok, std::move(oldPin), std::move(newPin));
  }
  static ScriptedAnswer Cancel(PromptKind kind) { return Of(kind, PromptResult::Cancel); }
  static ScriptedAnswer Box(BoxAnswer answer = BoxAnswer::Ok) {
    ScriptedAnswer a = Of(PromptKind::Message);
    a.box = answer;
    return a;
  }
  static ScriptedAnswer SaveFile(std::string path, size_t filter) {
    ScriptedAnswer a = Of(PromptKind::SaveFile, PromptResult::Ok, std::move(path));
    a.filter = filter;
    return a;
  }
  static ScriptedAnswer Certificate() { return Of(PromptKind::Certificate); }
};

// What was asked. PINs are not recorded.
struct PromptRecord {
  PromptKind kind = PromptKind::Message;
  std::u16string text;
  std::u16string caption;
  BoxIcon icon = BoxIcon::None;
  BoxButtons buttons = BoxButtons::Ok;
  NewPinMode mode = NewPinMode::Unlock;
  std::vector<FileFilter> filters;
  std::shared_ptr<CX509Certificate> certificate;
  bool unexpected = false;
};

class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<ScriptedAnswer> script = {});

  void Add(ScriptedAnswer answer);
  std::vector<PromptRecord> Transcript() const;
  size_t Unanswered() const;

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
  // Records the prompt and takes the next answer when it is of this kind.
  std::optional<ScriptedAnswer> Next(PromptRecord record);

  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;
  std::vector<PromptRecord> transcript_;
};

}  // namespace tessmoor::app

#endif
