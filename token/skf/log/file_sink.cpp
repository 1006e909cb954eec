// Appending one record to the log file.
#include "log_variant.h"
#include "velk/immortal.h"
#include "velk/platform.h"
#include "velk/shared_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace kivlog {
namespace {

TimeOfDay LocalTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

std::string MappedPath(const char* windowsPath) {
  std::string path(256, '\0');
  std::size_t length = velk_map_path(windowsPath, path.data(), path.size());
  if (length >= path.size()) {
    path.assign(length + 1, '\0');
    length = velk_map_path(windowsPath, path.data(), path.size());
    if (length >= path.size()) return {};
  }
  path.resize(length);
  return path;
}

// Whether a variant's file is written, decided once for the system root
// (VELK_ROOT) in use and again when it changes. Logging is off while the
// file's folder is missing; a folder made later is noticed within
// kRecheckOff. The file itself is opened per record only while logging
// is on.
constexpr std::chrono::seconds kRecheckOff{1};

struct Decision {
  const Variant* variant = nullptr;
  bool decided = false;
  std::string root;
  std::string path;
  bool writes = false;
  std::chrono::steady_clock::time_point checked;
};

struct Decisions {
  std::mutex mutex;
  Decision entries[4];
};

// Reached by records written after the static destructors ran; freed when
// the library is unloaded, or at exit after every exit handler.
Decisions& decisions() {
  static velk::Immortal<Decisions> instance;
  return instance.value;
}
__attribute__((destructor)) void FreeDecisions() { std::destroy_at(&decisions()); }

bool FolderExists(const std::string& file) {
  const std::size_t cut = file.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string(".") : file.substr(0, cut);
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file to write to, or an empty string while logging is off.
std::string DecidedPath(const Variant& variant) {
  Decisions& all = decisions();
  const std::lock_guard lock(all.mutex);
  Decision* d = nullptr;
  for (Decision& e : all.entries) {
    if (e.variant == &variant || e.variant == nullptr) {
      d = &e;
      break;
    }
  }
  if (d == nullptr) return MappedPath(variant.windowsPath);  // more variants than entries
  d->variant = &variant;
  const char* env = std::getenv("VELK_ROOT");
  const std::string_view root = env != nullptr ? env : "";
  const auto now = std::chrono::steady_clock::now();
  if (!d->decided || root != d->root || (!d->writes && now - d->checked >= kRecheckOff)) {
    d->decided = true;
    d->root = root;
    d->path = MappedPath(variant.windowsPath);
    d->writes = !d->path.empty() && FolderExists(d->path);
    d->checked = now;
  }
  return d->writes ? d->path : std::string();
}

// The folder went away while logging was on: off until it is seen again.
void FolderGone(const Variant& variant) {
  Decisions& all = decisions();
  const std::lock_guard lock(all.mutex);
  for (Decision& e : all.entries) {
    if (e.variant == &variant) {
      e.writes = false;
      e.checked = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

int Write(const Variant& variant, int level, const char* sourceFile, int sourceLine,
          std::string_view message, std::uint32_t value) {
  if (!WritesLevel(variant, level)) return 0;
  const std::string path = DecidedPath(variant);
  if (path.empty()) return 0;
  std::string record = FormatRecord(variant, LocalTimeOfDay(), level,
                                    sourceFile != nullptr ? sourceFile : "", sourceLine, message,
                                    value);
  if (record.empty()) return 0;
  // The folder is never created: without it open fails and nothing is logged.
  // Several accounts may log into one folder, so the file may be another's:
  // it is opened as found first (see velk/shared_open.h). Only a regular
  // file is written; O_NONBLOCK keeps a FIFO planted there from stalling us.
  const velk::SharedOpen file = velk::openShared([&](int extra) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0600);
  });
  if (!file.fd) {
    if (file.error == ENOENT) FolderGone(variant);
    return 0;
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // One write per record: with O_APPEND concurrent writers never interleave
  // inside it.
  [[maybe_unused]] ssize_t written = ::write(file.fd.get(), record.data(), record.size());
  return 0;
}

int WriteHex(const Variant& variant, int level, const char* sourceFile, int sourceLine,
             std::string_view title, std::span<const std::uint8_t> data, std::uint32_t value) {
  if (!variant.hexDump || data.size() > kHexDumpLimit) return 0;
  if (!WritesLevel(variant, level) || DecidedPath(variant).empty()) return 0;
  std::string message;
  message.reserve(title.size() + 1 + data.size() * 2 + data.size() / 16);
  message += title;
  message += '\n';
  message += HexText(data);
  return Write(variant, level, sourceFile, sourceLine, message, value);
}

}  // namespace kivlog
