#include "foundation/support/log_file.h"

#include "foundation/support/code_page.h"
#include "foundation/support/dates.h"
#include "foundation/support/folders.h"
#include "foundation/support/log_files.h"
#include "foundation/support/protected_mode.h"

#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessmoor {
namespace {

constexpr std::u16string_view kStartBanner = u"--------------------Start Log--------------------";
constexpr std::u16string_view kEndBanner = u"---------------------End Log---------------------";
constexpr std::u16string_view kAdminLine = u"The module running under Admin mode.";
constexpr std::u16string_view kLogSubfolder = u"\\VELK\\Logs";
// Paths live in 260-character buffers: the folder with its final separator
// and the full file name ("\" and 18 characters) must fit in 259.
constexpr size_t kMaxPath = 259;
constexpr size_t kFileNameChars = 19;

void WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;  // write errors are ignored
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string Utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::string ProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n)).substr(0, kMaxPath);
}

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(needed));
}

// The lines every file starts with, after its byte-order mark.
std::vector<std::u16string> StartLines() {
  return {std::u16string(kStartBanner), std::u16string(kAdminLine),
          u"The host application is: " + CodePageToWide(ProgramPath(), CodePage::Ansi).value_or(u"") + u"."};
}

// The folder, with its final separator and the file name, must fit the
// path buffers; then it is created (0700 when new). Old files are deleted
// and new ones written only in a folder of the account's own that nobody
// else may write (not a link): never in one another account made or chose.
std::optional<std::string> CreateLogFolder(std::u16string_view folder) {
  if (folder.size() + kFileNameChars > kMaxPath) return std::nullopt;
  std::optional<std::string> local = LocalFolderPath(folder);
  if (!local || !MakeSureFolderExists(*local, 0700)) return std::nullopt;
  struct stat st {};
  if (lstat(local->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return local;
}

}  // namespace

CLogFile::~CLogFile() {
  std::lock_guard guard(lock_);
  CloseFile();
}

void CLogFile::Initialize(bool enabled, uint32_t logClass, std::u16string_view folder) {
  logClass_ = logClass;
  enabled_.store(enabled, std::memory_order_relaxed);
  if (!enabled) return;

  std::u16string chosen(folder);
  if (chosen.empty()) {
    if (IEIsProtectedModeProcess() == 2) {
      char16_t writable[kMaxPathChars] = {};
      if (IEGetWriteableFolderPath(writable)) chosen = std::u16string(writable) + std::u16string(kLogSubfolder);
    } else {
      chosen = GetUserAppDataFolder() + std::u16string(kLogSubfolder);
    }
  }
  if (chosen.empty()) return;

  const std::optional<std::string> local = CreateLogFolder(chosen);
  if (!local) return;
  DeleteOldLogFiles(*local, GetUtcTimeNow());
  SetFileName(*local + "/" + MakeLogFileName(GetLocalTimeNow()));
  Open();
}

void CLogFile::SetFileName(std::string path) {
  std::lock_guard guard(lock_);
  CloseFile();
  fileName_ = std::move(path);
}

std::string CLogFile::FileName() const {
  std::lock_guard guard(lock_);
  return fileName_;
}

bool CLogFile::Open() {
  if (!IsEnabled()) return false;
  std::lock_guard guard(lock_);
  if (fileName_.empty() || !CreateFile()) return false;
  for (const std::u16string& line : StartLines()) WriteLine(line);
  return true;
}

bool CLogFile::CreateFile() {
  file_.reset(::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  written_ = 0;
  if (!file_) return false;
  // The lines hold serial numbers and container names: owner only, also
  // for a file that existed before.
  fchmod(file_.get(), 0600);
  static constexpr unsigned char kBom[] = {0xFF, 0xFE};
  WriteAll(file_.get(), kBom, sizeof kBom);
  written_ = sizeof kBom;
  return true;
}

void CLogFile::Write(std::u16string_view text) {
  std::lock_guard guard(lock_);
  WriteLine(text);
}

void CLogFile::SetLineSink(LineSink sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

void CLogFile::WriteLine(std::u16string_view text) {
  // The sink gets the line even when the file could not be opened.
  if (sink_) sink_(WideToCodePage(text, CodePage::Utf8).value_or(""));
  WriteToFile(text);
}

void CLogFile::WriteToFile(std::u16string_view text, bool mayStartAgain) {
  if (!file_) return;
  const SYSTEMTIME now = GetLocalTimeNow();
  char prefix[32];
  const int n = std::snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d]", now.wHour, now.wMinute, now.wSecond);
  std::u16string line = Ascii(std::string_view(prefix, static_cast<size_t>(n)));
  // A line alone never fills a file: one longer than half the limit is cut.
  const size_t maxChars = static_cast<size_t>(sizeLimit_ / 4);
  line += text.substr(0, maxChars > line.size() + 2 ? maxChars - line.size() - 2 : 0);
  line += u"\r\n";
  const std::string bytes = Utf16LeBytes(line);
  if (mayStartAgain && written_ + bytes.size() > sizeLimit_) {
    StartAgain();
    if (!file_) return;
  }
  // One write per line, so a reader never sees half a line.
  // The file is synced once, at close; a sync per line costs milliseconds.
  WriteAll(file_.get(), bytes.data(), bytes.size());
  written_ += bytes.size();
}

void CLogFile::StartAgain() {
  file_.reset();
  // Renamed, not copied: a reader that holds the file open reads on. When
  // the file is gone, it is made anew all the same.
  ::rename(fileName_.c_str(), LogBackupName(fileName_).c_str());
  if (!CreateFile()) return;
  for (const std::u16string& line : StartLines()) WriteToFile(line, false);
}

void CLogFile::CloseFile() {
  if (!file_) return;
  WriteLine(kEndBanner);
  fdatasync(file_.get());
  file_.reset();
}

void CLogFile::WriteLog(const char* tag, int line, const char* format, ...) {
  if (!IsEnabled() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteTrace(tag, line, u"", format, args);
  va_end(args);
}

void CLogFile::WriteErrorLog(const char* tag, int line, const char* format, ...) {
  if (!IsEnabled() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteTrace(tag, line, u"[ERROR]", format, args);
  va_end(args);
}

void CLogFile::WriteTrace(const char* tag, int line, std::u16string_view marker, const char* format,
                          va_list args) {
  const std::string message = Format(format, args);
  const std::u16string wideTag = CodePageToWide(tag ? tag : "", CodePage::Ansi).value_or(u"");
  const std::u16string wideMessage = CodePageToWide(message, CodePage::Utf8).value_or(u"");
  std::u16string text;
  text.reserve(wideTag.size() + wideMessage.size() + 32);
  text += u"[";
  text += wideTag;
  text += u"()][";
  text += Ascii(std::to_string(line));
  text += u"] ";
  text += marker;
  text += wideMessage;
  Write(text);
}

}  // namespace tessmoor
