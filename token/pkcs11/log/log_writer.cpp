// The entry writer, the settings and the rotation of the log files.
#include "halvex_log.h"

#include "account_folder.h"
#include "velk/immortal.h"
#include "velk/unique_fd.h"

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

namespace halvex {
namespace {

constexpr char kDebugName[] = "HalvexDebug.log";
constexpr char kErrorName[] = "HalvexError.log";

// The process-wide settings; the mutex keeps a reload from tearing a write.
struct LogState {
  std::mutex mutex;
  LogSettings settings;
};
LogState& state() {
  static velk::Immortal<LogState> s;
  return s.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void freeLogState() { std::destroy_at(&state()); }

std::string_view baseName(std::string_view path) {
  const auto back = path.rfind('\\');
  if (back != std::string_view::npos) return path.substr(back + 1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDrivePath(std::string_view p) {
  return p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// A Windows-form path ("c:/halvex/x.log") maps under the system root; any
// other path is used as it is. Never cut short.
std::string mapLogPath(const std::string& path) {
  return isDrivePath(path) ? mappedPath(path.c_str()) : path;
}

// A log file in the account's folder; empty when there is none.
std::string accountLogPath(const char* name, FolderMaking making) {
  const AccountFolder folder = accountFolder(making);
  return folder.path.empty() ? std::string() : folder.path + "/" + name;
}

// The file of entries of `level` to write to; a file in the account's
// folder is looked for again while not found, or when `lost` (it went).
std::string logPath(int level, bool lost) {
  const bool debug = level == kLogDebug;
  {
    std::lock_guard lock(state().mutex);
    const LogSettings& s = state().settings;
    const std::string& path = debug ? s.debugPath : s.errorPath;
    if (!(debug ? s.debugInAccountFolder : s.errorInAccountFolder)) {
      return lost ? std::string() : path;
    }
    if (!path.empty() && !lost) return path;
  }
  std::string found = accountLogPath(debug ? kDebugName : kErrorName, FolderMaking::dataFolder);
  std::lock_guard lock(state().mutex);
  LogSettings& s = state().settings;
  if (debug && s.debugInAccountFolder) s.debugPath = found;
  if (!debug && s.errorInAccountFolder) s.errorPath = found;
  return found;
}

// The file at path opened with `flags` when it is a regular file of the
// account's, made (0600) when `create` and it is missing; never through a
// link, and never opened to create when it is there (another account's
// file in a sticky folder refuses that even to root).
velk::UniqueFd openOwnLog(const std::string& path, int flags, bool create) {
  velk::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT && create) {
    fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600));
  }
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    fd.reset();
    errno = EPERM;
  }
  return fd;
}

// atoi as the setting reads it: blanks, a sign, digits; saturating.
int32_t parseSize(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
         *text == '\f') {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  int64_t value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text++ - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

int32_t parseLevel(std::string_view value) {
  if (value.starts_with("DEBUG")) return kLogDebug;
  if (value.starts_with("WARN")) return kLogWarn;
  if (value.starts_with("ERROR")) return kLogError;
  if (value.starts_with("FATAL")) return kLogFatal;
  return kLogError;
}

std::string programPath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

const char* kHeads[] = {
    nullptr,
    "[FATAL] [APPNAME:%s]  [TIME: %s] [FILE: %s] [LINE:%d] %s",
    "[ERROR] [APPNAME:%s]  [TIME: %s] [FILE: %s]  [LINE:%d] %s ",
    "[WARN] [APPNAME:%s]  [TIME: %s] [FILE: %s]  [LINE:%d] %s ",
    "[DEBUG] [APPNAME:%s]  [TIME: %s] [FILE: %s]  [LINE:%d] %s ",
};

template <typename... A>
void appendFormat(std::string& out, const char* format, A... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, format, args...);
  out.resize(at + static_cast<size_t>(n));
}

// The file is written "in text mode": every line ends in CR LF.
void newline(std::string& out) { out += "\r\n"; }

// Writes all of `text`; false when the file refuses.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LogSettings currentLogSettings() {
  std::lock_guard lock(state().mutex);
  return state().settings;
}

int CII_LogInit() {
  const std::string program = programPath();
  std::lock_guard lock(state().mutex);
  LogSettings& s = state().settings;
  if (program.empty()) return 0;
  s.programName = std::string(baseName(program));
  const char* debug = secure_getenv("KIV_LOG_DEBUG_FILE");
  const char* error = secure_getenv("KIV_LOG_ERROR_FILE");
  // Every account's entries go to files of its own: a file shared by all
  // would be the first writer's alone.
  s.debugInAccountFolder = debug == nullptr;
  s.errorInAccountFolder = error == nullptr;
  s.debugPath = debug != nullptr ? mapLogPath(debug) : accountLogPath(kDebugName, FolderMaking::none);
  s.errorPath = error != nullptr ? mapLogPath(error) : accountLogPath(kErrorName, FolderMaking::none);
  const char* size = secure_getenv("KIV_LOG_SIZE");
  s.sizeLimit = size != nullptr ? parseSize(size) : 10;
  const char* level = secure_getenv("KIV_LOG_LEVEL");
  s.level = level != nullptr ? parseLevel(level) : kLogError;
  return 0;
}

std::string CII_LogTimeText(int mode) {
  char text[30];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const size_t n = std::strftime(text, sizeof text, mode == 1 ? "%Y-%m-%d %H:%M:%S" : "%Y%m%d%H%M%S", &local);
  return std::string(text, n);
}

bool CII_LogWrites(int level) {
  std::lock_guard lock(state().mutex);
  const LogSettings& s = state().settings;
  if (level > s.level || level < kLogFatal || level > kLogDebug) return false;
  return level == kLogDebug ? s.debugInAccountFolder || !s.debugPath.empty()
                            : s.errorInAccountFolder || !s.errorPath.empty();
}

int CII_LogWrite(const char* file, const char* message, int level, int line, uint32_t code,
                 const void* data, int length) {
  if (!CII_LogWrites(level)) return 0;
  LogSettings s = currentLogSettings();
  std::string path = logPath(level, false);
  if (path.empty()) return 0;

  std::string entry;
  const std::string fileName(baseName(file != nullptr ? file : ""));
  appendFormat(entry, kHeads[level], s.programName.c_str(), CII_LogTimeText(1).c_str(), fileName.c_str(),
               line, message != nullptr ? message : "");
  appendFormat(entry, "[0x%x]=[%d]", code, static_cast<int32_t>(code));
  if (length != 0) appendFormat(entry, " [Len: %d]", length);
  newline(entry);
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    entry.append(12, ' ');
    for (int i = 0; i < length; ++i) {
      appendFormat(entry, "%02X ", bytes[i]);
      if ((i + 1) % 16 == 0) {
        newline(entry);
        entry.append(12, ' ');
      }
    }
    newline(entry);
  }
  newline(entry);

  velk::UniqueFd fd = openOwnLog(path, O_WRONLY | O_APPEND, true);
  if (!fd && errno == ENOENT) {
    // The account's folder went (or moved): looked for again.
    path = logPath(level, true);
    if (!path.empty()) fd = openOwnLog(path, O_WRONLY | O_APPEND, true);
  }
  if (!fd) return 0;
  // Writers share the file; a rotation takes it alone.
  flock(fd.get(), LOCK_SH);
  writeAll(fd.get(), entry);
  struct stat st{};
  const bool sized = fstat(fd.get(), &st) == 0;
  flock(fd.get(), LOCK_UN);
  fd.reset();
  if (sized && st.st_size / 1048576 >= s.sizeLimit) {
    std::string backup = path;
    backup += CII_LogTimeText(0);
    backup += ".bak";
    CII_LogBackup(path.c_str(), backup.c_str());
  }
  return 0;
}

int CII_LogBackup(const char* logPath, const char* backupPath) {
  const velk::UniqueFd log = openOwnLog(logPath, O_RDWR, false);
  if (!log) return errno == EACCES ? 1 : -1;
  if (flock(log.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 1 : -1;
  int32_t limit = 0;
  {
    std::lock_guard lock(state().mutex);
    limit = state().settings.sizeLimit;
  }
  const velk::UniqueFd backup = openOwnLog(backupPath, O_WRONLY | O_APPEND, true);
  if (!backup) return -1;
  // At most limit * 1024 + 1 blocks; nothing when limit * 1 MiB does not
  // fit in a signed 32-bit value.
  if (limit >= 0 && limit < 2048) {
    const int64_t blocks = static_cast<int64_t>(limit) * 1024 + 1;
    char block[1024];
    off_t at = 0;
    for (int64_t i = 0; i < blocks; ++i) {
      const ssize_t n = ::pread(log.get(), block, sizeof block, at);
      if (n <= 0) break;
      if (!writeAll(backup.get(), std::string_view(block, static_cast<size_t>(n)))) break;
      at += n;
    }
  }
  return ftruncate(log.get(), 0) == 0 ? 0 : -1;
}

}  // namespace halvex
