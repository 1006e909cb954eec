// The update check of the key manager: whether to check at this start, the
// check itself against the update configuration, and the drive of the
// update engine's thread through its step callback up to the installer.
#ifndef TESSMOOR_APP_TASKS_UPDATE_TASKS_H
#define TESSMOOR_APP_TASKS_UPDATE_TASKS_H

#include "app/texts/km_texts.h"
#include "app/update/update_thread.h"
#include "foundation/support/result_codes.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor::app {

inline constexpr std::time_t kUpdateCheckInterval = 604800;  // 7 days
// A recorded time further ahead than this counts as none: a clock set back
// must not stop the checks.
inline constexpr std::time_t kCheckTimeFutureSlack = 86400;

// "%d/%d/%d %d:%d:%d" as local time; nullopt when it does not convert.
std::optional<std::time_t> ParseCheckTime(std::string_view text);

// True when now is at least 7 days after the later of the HKLM and HKCU
// "UpdateCheckTime" (a missing, unreadable or far-future one counts as 0).
bool NeedToCheckUpdate(std::time_t now);

// Starts the installer with its argument vector; 0 when it started.
using InstallerStarter = std::function<int(const std::string& path, const std::vector<std::string>& args)>;

// Starts it with posix_spawn and does not wait (the installer restarts the
// key manager itself).
int SpawnInstaller(const std::string& path, const std::vector<std::string>& args);

// The installer's arguments by the system's language.
std::vector<std::string> InstallerArguments(Language language);

// Nothing when error is non-zero or the path is empty.
void RunInstaller(uint32_t error, const std::u16string& path, Language language, const InstallerStarter& start);

// What the update drive works with.
struct UpdateSetup {
  std::u16string configAddress;
  std::u16string currentVersion;
  std::u16string programFolder;   // end in '/'
  std::u16string windowsFolder;
  std::u16string downloadFolder;  // private to this run
  Language language = Language::English;
  // Posts WM_KEYMGR_UPDATECOMPLETED to the worker.
  std::function<void()> postCompleted;
  InstallerStarter startInstaller = SpawnInstaller;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

class UpdateDriver {
 public:
  explicit UpdateDriver(UpdateSetup setup) : setup_(std::move(setup)) {}

  // The check on the worker: configuration, version rule, then the update
  // thread when an update exists, else the check time is recorded.
  KeyManagerResult OnCheckUpdate();
  // WM_KEYMGR_UPDATECOMPLETED on the worker: stops the update thread.
  KeyManagerResult OnUpdateCompleted();
  // The step callback's work, on the update thread.
  uint32_t OnUpdateThreadCallback(uint32_t step, uint32_t value1, uintptr_t value2);

  static uint32_t UpdateThreadCallbackProc(uint32_t step, uint32_t value1, uintptr_t value2, void* user);

 private:
  UpdateSetup setup_;
  update::CVELKUpdateThread thread_;
};

}  // namespace tessmoor::app

#endif
