/*
 * Names the log's files from a local time stamp, derives their backup names, recognizes the log's
 * own names and deletes old files at start. DeleteOldLogFiles reads the folder and keeps only
 * names that IsOwnLogFileName accepts. It takes each file's last write through an opened
 * descriptor and unlinks those past the retention age.
 */
#include "foundation/support/log_files.h"

#include "foundation/support/unique_fd.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace tessmoor {
namespace {

constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kBackupSuffix = ".1.log";
// Month, day, hour, minute and second take two digits each and the milliseconds four: 5 × 2 + 4 =
// 14.
constexpr size_t kStampDigits = 14;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::string MakeLogFileName(const SYSTEMTIME& t) {
  char name[64];
  std::snprintf(name, sizeof name, "%02d%02d%02d%02d%02d%04d.log", t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                t.wMilliseconds);
  return name;
}

std::string LogBackupName(const std::string& path) {
  // A path without ".log" gets ".1.log" appended to the whole path; "x/03040506070008.log" gives
  // "x/03040506070008.1.log".
  const size_t stem = path.ends_with(kLogSuffix) ? path.size() - kLogSuffix.size() : path.size();
  return path.substr(0, stem) + std::string(kBackupSuffix);
}

bool IsOwnLogFileName(std::string_view name) {
  // Only 20 characters ending ".1.log" or 18 ending ".log" pass, each with 14 leading digits, so
  // "." and ".." never match.
  const bool backup = name.size() == kStampDigits + kBackupSuffix.size() && name.ends_with(kBackupSuffix);
  if (!backup && (name.size() != kStampDigits + kLogSuffix.size() || !name.ends_with(kLogSuffix))) return false;
  for (size_t i = 0; i < kStampDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

void DeleteOldLogFiles(const std::string& localFolder, const SYSTEMTIME& nowUtc) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(localFolder.c_str()));
  if (!dir) return;
  const int dirFd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    if (!IsOwnLogFileName(entry->d_name)) continue;
    // O_NOFOLLOW skips links and O_NONBLOCK keeps a FIFO from blocking the open; only a regular
    // file is aged.
    UniqueFd fd(openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat st{};
    const bool haveTime = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    fd.reset();
    if (!haveTime) continue;
    const std::optional<int64_t> age = GetSecondsBetween(UtcTimeFromTimespec(st.st_mtim), nowUtc);
    // A file whose age cannot be computed stays. unlinkat works relative to the folder's
    // descriptor, on the entry just read.
    if (age && *age > kLogRetentionSeconds) unlinkat(dirFd, entry->d_name, 0);
  }
}

}  // namespace tessmoor
