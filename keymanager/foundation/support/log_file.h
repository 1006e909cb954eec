// CLogFile: the key manager's one log. A UTF-16LE file with byte-order mark
// per process start, one line per trace call, each line beginning with the
// local time of day. Nothing is written unless logging was switched on.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_LOG_FILE_H
#define TESSMOOR_FOUNDATION_SUPPORT_LOG_FILE_H

#include "foundation/support/log_files.h"
#include "foundation/support/singleton.h"
#include "foundation/support/unique_fd.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tessmoor {

class CLogFile : public Singleton<CLogFile> {
 public:
  CLogFile() = default;
  // A file that would grow past sizeLimit bytes is renamed to its backup
  // (LogBackupName, replacing an older one) and started anew; a line longer
  // than half the limit is cut. The process's log uses kLogSizeLimit.
  explicit CLogFile(uint64_t sizeLimit) : sizeLimit_(sizeLimit) {}
  virtual ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Stores the settings; when enabled chooses and creates the folder
  // (created 0700; the default is in the account's own profile), deletes
  // the log's own files older than 30 days and opens a new file named after
  // the local time. A folder that is not the account's own (another's, a
  // link, writable by others) gets no file and keeps its files. Runs once,
  // before other threads trace.
  void Initialize(bool enabled, uint32_t logClass, std::u16string_view folder);

  // (Re)creates the file of the current name (mode 0600) and writes the
  // byte-order mark and the start lines. False when logging is off, no name
  // is set or the file cannot be created.
  bool Open();

  // One trace line "[Tag()][line] message". The format is printf's, in
  // UTF-8. Nothing happens when logging is off or the format is null.
  void WriteLog(const char* tag, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // As WriteLog, with "[ERROR]" directly before the message.
  void WriteErrorLog(const char* tag, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

  // Writes one line (time prefix, text, CR LF) under the lock.
  void Write(std::u16string_view text);

  // Where each line also goes, as UTF-8 without time prefix or line end
  // (a service hands them to syslog). Called under the log's lock, so it
  // must not write to the log itself. An empty sink stops it.
  using LineSink = std::function<void(std::string_view line)>;
  void SetLineSink(LineSink sink);

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  uint32_t LogClass() const { return logClass_; }
  // Local path of the current file; empty when none was named.
  std::string FileName() const;

 private:
  void SetFileName(std::string path);
  bool CreateFile();                         // lock held: a new file with its byte-order mark
  void WriteLine(std::u16string_view text);  // lock held: the sink and the file
  void WriteToFile(std::u16string_view text, bool mayStartAgain = true);  // lock held
  void StartAgain();                         // lock held: the full file becomes the backup
  void CloseFile();                          // lock held: end banner, close
  void WriteTrace(const char* tag, int line, std::u16string_view marker, const char* format, va_list args);

  mutable std::mutex lock_;
  std::string fileName_;
  std::atomic<bool> enabled_{false};
  uint32_t logClass_ = 0;
  UniqueFd file_;
  uint64_t sizeLimit_ = kLogSizeLimit;
  uint64_t written_ = 0;  // bytes in the open file
  LineSink sink_;
};

}  // namespace tessmoor

#endif
