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

// "MMDDhhmmssmmmm.log" from the local start time (no year).
std::string MakeLogFileName(const SYSTEMTIME& localTime);

// Whether a file name has the form MakeLogFileName gives; only such files
// are the log's own.
bool IsOwnLogFileName(std::string_view name);

// Deletes the log's own files in the folder whose last write lies more than
// kLogRetentionSeconds before nowUtc. Other files, folders and files whose
// time cannot be read stay.
void DeleteOldLogFiles(const std::string& localFolder, const SYSTEMTIME& nowUtc);

}  // namespace tessmoor

#endif
