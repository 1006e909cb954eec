// The log's files on disk: their names and their retention.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_LOG_FILES_H
#define TESSMOOR_FOUNDATION_SUPPORT_LOG_FILES_H

#include "foundation/support/dates.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessmoor {

// Logs older than this many seconds are deleted at start (30 days).
inline constexpr int64_t kLogRetentionSeconds = 2592000;

// A log file grows to at most this many bytes; then it becomes the backup
// and a new file of the same name starts (32 MiB).
inline constexpr uint64_t kLogSizeLimit = 32ull * 1024 * 1024;

// "MMDDhhmmssmmmm.log" from the local start time (no year).
std::string MakeLogFileName(const SYSTEMTIME& localTime);

// The backup of a full log file: "MMDDhhmmssmmmm.1.log" for
// "MMDDhhmmssmmmm.log" (the same folder).
std::string LogBackupName(const std::string& path);

// Whether a file name has a form MakeLogFileName or LogBackupName gives;
// only such files are the log's own.
bool IsOwnLogFileName(std::string_view name);

// Deletes the log's own files in the folder whose last write lies more than
// kLogRetentionSeconds before nowUtc. Other files, folders and files whose
// time cannot be read stay.
void DeleteOldLogFiles(const std::string& localFolder, const SYSTEMTIME& nowUtc);

}  // namespace tessmoor

#endif
