/*
 * Decides whether an update check is due from the recorded check times, runs the check through
 * CUpdateManager, and drives the update thread through its step callback up to starting the
 * installer. OnCheckUpdate either starts thread_ with UpdateThreadCallbackProc and this as user
 * data, or records the check time when no update exists. The thread then calls back with its steps
 * in order: started, check result, download done, copy done. Each step starts the next action on
 * thread_ or ends the run through postCompleted, after which OnUpdateCompleted stops the thread.
 */
#include "app/tasks/update_tasks.h"

#include "app/update/check_time.h"
#include "app/update/update_manager.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"
#include "process/spawn.h"

#include <cstdio>
#include <thread>

namespace tessmoor::app {
namespace {

// Reads the recorded time under one root; a missing key or value, text over 63 characters, an
// unparsable time or one more than kCheckTimeFutureSlack ahead of now gives 0.
std::time_t RecordedCheckTime(VELK_HKEY root, std::time_t now) {
  RegKey key = RegKey::Open(root, kKeyManagerConfigKey);
  if (!key) return 0;
  const auto text = ReadString(key.get(), update::kUpdateCheckTimeValue);
  if (!text || text->size() > 63) return 0;
  const auto when = ParseCheckTime(*text);
  if (!when || *when > now + kCheckTimeFutureSlack) return 0;
  return *when;
}

}  // namespace

std::optional<std::time_t> ParseCheckTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  const std::string copy(text);
  // sscanf returns 7 when anything follows the seconds, since %c then matches it, so only six
  // fields with nothing after them are accepted.
  if (std::sscanf(copy.c_str(), "%d/%d/%d %d:%d:%d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    return std::nullopt;
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  // mktime normalizes out-of-range fields: day 31 of a 30-day month becomes day 1 of the next
  // month, so the tm_mday comparison refuses it.
  const std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1) || local.tm_mday != day) return std::nullopt;
  return when;
}

bool NeedToCheckUpdate(std::time_t now) {
  // With both times missing, last is 0 and a check is due; a time recorded three days before now
  // leaves 259200 seconds, below 604800, so it is not.
  const std::time_t last =
      std::max(RecordedCheckTime(VELK_HKEY_LOCAL_MACHINE, now), RecordedCheckTime(VELK_HKEY_CURRENT_USER, now));
  return now - last >= kUpdateCheckInterval;
}

int SpawnInstaller(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = 0;
  const int error = velk::process::Spawn(path, args, &pid);
  // Nobody waits for the installer: reap it in the background.
  if (error == 0) std::thread([pid] { velk::process::WaitExit(pid); }).detach();
  return error;
}

std::vector<std::string> InstallerArguments(Language language) {
  return {"/verysilent", "/norestart", language == Language::Chinese ? "/LANG=Chinese" : "/LANG=English",
          "/NOCLOSEAPPLICATIONS"};
}

void RunInstaller(uint32_t error, const std::u16string& path, Language language, const InstallerStarter& start) {
  static constexpr const char* kTag = "CVELKApplication::RunInstaller";
  if (error != 0 || path.empty() || !start) return;
  if (const int rc = start(update::ToUtf8(path), InstallerArguments(language)); rc != 0) {
    KM_TRACE_ERROR(kTag, "Start installer failed! error=%d", rc);
  }
}

KeyManagerResult UpdateDriver::OnCheckUpdate() {
  static constexpr const char* kTag = "CVELKApplication::OnCheckUpdate";
  KM_TRACE_BEGIN(kTag);
  update::CUpdateManager manager;
  if (const KeyManagerResult result = manager.OpenUpdateConfig(setup_.configAddress); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "OpenUpdateConfig() failed! dwExitCode = 0x%x", result);
    return result;
  }
  bool available = false, forced = false;
  if (const KeyManagerResult result = manager.UpdateIsAvailable(setup_.currentVersion, available, forced);
      result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "UpdateIsAvailable() failed! dwExitCode = 0x%x", result);
    return result;
  }
  if (available) {
    // The check time is not recorded on this path, only when no update is available.
    thread_.Start(u"Tessmoor.exe", &UpdateDriver::UpdateThreadCallbackProc, this);
  } else {
    update::RecordUpdateCheckTime(setup_.now());
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult UpdateDriver::OnUpdateCompleted() {
  thread_.Stop();
  return KMR_SUCCESS;
}

uint32_t UpdateDriver::UpdateThreadCallbackProc(uint32_t step, uint32_t value1, uintptr_t value2, void* user) {
  return static_cast<UpdateDriver*>(user)->OnUpdateThreadCallback(step, value1, value2);
}

uint32_t UpdateDriver::OnUpdateThreadCallback(uint32_t step, uint32_t value1, uintptr_t value2) {
  static constexpr const char* kTag = "CVELKApplication::OnUpdateThreadCallback";
  // Runs postCompleted only when it is set, so a setup without it ends the run without a notice.
  const auto completed = [&] {
    if (setup_.postCompleted) setup_.postCompleted();
  };
  switch (step) {
    case update::UPDATE_STEP_THREAD_STARTED:
      thread_.CheckUpdate(setup_.configAddress, setup_.currentVersion);
      return 0;
    case update::UPDATE_STEP_CHECK_RESULT:
      // A non-zero value2 means a file list was obtained; otherwise value1 carries the error and
      // the run ends.
      if (value2 != 0) {
        thread_.DownUpdateFiles(setup_.programFolder, setup_.windowsFolder, setup_.downloadFolder);
      } else {
        KM_TRACE_ERROR(kTag, "Get update file list failed! Error Code: 0x%x", value1);
        completed();
      }
      return 0;
    case update::UPDATE_STEP_DOWNLOAD_DONE:
      // On success the copy result goes back to the thread as the callback's result; only a failed
      // download ends the run here.
      if (value1 == 0) return static_cast<uint32_t>(thread_.CopyUpdateFiles());
      KM_TRACE_ERROR(kTag, "Download update thread failed! Error Code: 0x%x", value1);
      completed();
      return 0;
    case update::UPDATE_STEP_COPY_DONE:
      // Completion is posted before the installer starts, in both outcomes; value2 is read as a
      // pointer to a zero-terminated UTF-16 path, and null gives an empty path, which RunInstaller
      // ignores.
      completed();
      if (value1 == 0) {
        const auto* path = reinterpret_cast<const char16_t*>(value2);
        RunInstaller(value1, path != nullptr ? std::u16string(path) : std::u16string(), setup_.language,
                     setup_.startInstaller);
      } else {
        KM_TRACE_ERROR(kTag, "Copy update thread failed! Error Code: 0x%x", value1);
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace tessmoor::app
