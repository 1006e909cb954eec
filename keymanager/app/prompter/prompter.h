// Every dialog that the key manager's logic drives goes through one
// prompter: the program binds the Qt dialogs (QtPrompter), tests bind
// scripted answers with a transcript (ScriptedPrompter). PINs cross this
// interface as ANSI bytes of at most 31 characters, as the dialogs keep them.
#ifndef TESSMOOR_APP_PROMPTER_PROMPTER_H
#define TESSMOOR_APP_PROMPTER_PROMPTER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {
class CX509Certificate;
}

namespace tessmoor::app {

// A dialog's end value: 1 accepted, 2 cancelled; Failed when it could not be
// shown (no display), which callers report as the system's last error.
enum class PromptResult : uint32_t { Failed = 0, Ok = 1, Cancel = 2 };

enum class BoxIcon { None, Information, Warning, Error };
enum class BoxButtons { Ok, RetryCancel, YesNo };
enum class BoxAnswer { Ok, Retry, Cancel, Yes, No };

// The new-PIN dialog's modes.
enum class NewPinMode : uint32_t { Format = 1, Unlock = 2 };

struct FileFilter {
  std::u16string name;     // "Certificate file(*.cer)"
  std::u16string pattern;  // "*.cer"
};

struct FileChoice {
  std::string path;   // a local path as typed or chosen
  size_t filter = 0;  // index of the filter in use
};

inline constexpr size_t kMaxPinBytes = 31;

class Prompter {
 public:
  virtual ~Prompter() = default;

  // Dialog 101: one PIN.
  virtual PromptResult AskPin(std::string& pin) = 0;
  // Dialog 103: a new PIN typed twice (the dialog checks both agree).
  virtual PromptResult AskNewPin(NewPinMode mode, std::string& pin) = 0;
  // Dialog 102: old and new PIN (the dialog checks the rules of a new PIN).
  virtual PromptResult AskPinChange(std::string& oldPin, std::string& newPin) = 0;

  virtual BoxAnswer Message(std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                            BoxButtons buttons) = 0;

  // Save and open dialogs; nullopt when cancelled. A save dialog asks before
  // replacing a file and accepts only a path in an existing folder.
  virtual std::optional<FileChoice> ChooseSaveFile(std::u16string_view title,
                                                   const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<FileChoice> ChooseOpenFile(std::u16string_view title,
                                                   const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> ChooseFolder(std::u16string_view title) = 0;

  // A yes/no question to the user; true only on Yes.
  virtual bool AskConsent(std::u16string_view text, std::u16string_view caption) = 0;

  // The certificate view with the certificate's decoded fields.
  virtual void ShowCertificate(const std::shared_ptr<CX509Certificate>& certificate) = 0;
};

}  // namespace tessmoor::app

#endif
