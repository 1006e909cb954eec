/*
 * Matches each prompt against the front of a queue of scripted answers and records it in a
 * transcript. Every prompt method builds a record, passes it to Next, and turns the answer, or its
 * absence, into the dialog's result. One mutex guards both the queue and the transcript, so
 * prompts, Add, Transcript and Unanswered may come from different threads.
 */
#include "app/prompter/scripted_prompter.h"

namespace tessmoor::app {
namespace {

// Fills only the fields common to all prompts; each caller adds its own, such as the mode, icon,
// buttons or filters.
PromptRecord Record(PromptKind kind, std::u16string_view text = {}, std::u16string_view caption = {}) {
  PromptRecord record;
  record.kind = kind;
  record.text = text;
  record.caption = caption;
  return record;
}

}  // namespace

ScriptedPrompter::ScriptedPrompter(std::vector<ScriptedAnswer> script)
    : script_(script.begin(), script.end()) {}

void ScriptedPrompter::Add(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

// A copy taken under the lock, so a test can read it while prompts still arrive.
std::vector<PromptRecord> ScriptedPrompter::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

size_t ScriptedPrompter::Unanswered() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

std::optional<ScriptedAnswer> ScriptedPrompter::Next(PromptRecord record) {
  std::lock_guard lock(mutex_);
  // A mismatch leaves the front answer in the queue, so the prompt the script does expect next
  // still receives it.
  if (script_.empty() || script_.front().kind != record.kind) {
    record.unexpected = true;
    transcript_.push_back(std::move(record));
    return std::nullopt;
  }
  transcript_.push_back(std::move(record));
  ScriptedAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

PromptResult ScriptedPrompter::AskPin(std::string& pin) {
  auto answer = Next(Record(PromptKind::Pin));
  if (!answer) return PromptResult::Cancel;
  // The PIN is written only on Ok; a scripted Cancel or Failed leaves the caller's string
  // untouched.
  if (answer->result == PromptResult::Ok) pin = answer->first;
  return answer->result;
}

PromptResult ScriptedPrompter::AskNewPin(NewPinMode mode, std::string& pin) {
  PromptRecord record = Record(PromptKind::NewPin);
  record.mode = mode;
  auto answer = Next(std::move(record));
  if (!answer) return PromptResult::Cancel;
  if (answer->result == PromptResult::Ok) pin = answer->first;
  return answer->result;
}

PromptResult ScriptedPrompter::AskPinChange(std::string& oldPin, std::string& newPin) {
  auto answer = Next(Record(PromptKind::PinChange));
  if (!answer) return PromptResult::Cancel;
  if (answer->result == PromptResult::Ok) {
    oldPin = answer->first;
    newPin = answer->second;
  }
  return answer->result;
}

BoxAnswer ScriptedPrompter::Message(std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                                    BoxButtons buttons) {
  PromptRecord record = Record(PromptKind::Message, text, caption);
  record.icon = icon;
  record.buttons = buttons;
  auto answer = Next(std::move(record));
  // Without an answer the box takes its most cautious button: Ok for an Ok box, No for Yes/No,
  // Cancel for Retry/Cancel.
  if (!answer) return buttons == BoxButtons::Ok ? BoxAnswer::Ok : buttons == BoxButtons::YesNo ? BoxAnswer::No
                                                                                                  : BoxAnswer::Cancel;
  return answer->box;
}

std::optional<FileChoice> ScriptedPrompter::ChooseSaveFile(std::u16string_view title,
                                                           const std::vector<FileFilter>& filters) {
  PromptRecord record = Record(PromptKind::SaveFile, title);
  record.filters = filters;
  auto answer = Next(std::move(record));
  // A scripted Cancel and an unexpected prompt both read as a dialog closed without a choice.
  if (!answer || answer->result != PromptResult::Ok) return std::nullopt;
  return FileChoice{answer->first, answer->filter};
}

std::optional<FileChoice> ScriptedPrompter::ChooseOpenFile(std::u16string_view title,
                                                           const std::vector<FileFilter>& filters) {
  PromptRecord record = Record(PromptKind::OpenFile, title);
  record.filters = filters;
  auto answer = Next(std::move(record));
  if (!answer || answer->result != PromptResult::Ok) return std::nullopt;
  return FileChoice{answer->first, answer->filter};
}

std::optional<std::string> ScriptedPrompter::ChooseFolder(std::u16string_view title) {
  auto answer = Next(Record(PromptKind::Folder, title));
  if (!answer || answer->result != PromptResult::Ok) return std::nullopt;
  return answer->first;
}

bool ScriptedPrompter::AskConsent(std::u16string_view text, std::u16string_view caption) {
  auto answer = Next(Record(PromptKind::Consent, text, caption));
  // Needs both an Ok result and consent set; ScriptedAnswer::Of leaves consent false, so a consent
  // answer must set it itself.
  return answer && answer->result == PromptResult::Ok && answer->consent;
}

void ScriptedPrompter::ShowCertificate(const std::shared_ptr<CX509Certificate>& certificate) {
  PromptRecord record = Record(PromptKind::Certificate);
  record.certificate = certificate;
  // Consumes a Certificate answer only to keep the script in step, as there is nothing to hand
  // back.
  Next(std::move(record));
}

}  // namespace tessmoor::app
