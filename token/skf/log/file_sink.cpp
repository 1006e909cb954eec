// Appending one record to the log file.
#include "log_variant.h"
#include "velk/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int Write(const Variant& variant, int level, const char* sourceFile, int sourceLine,
          std::string_view message, std::uint32_t value) {
  std::string record = FormatRecord(variant, LocalTimeOfDay(), level,
                                    sourceFile != nullptr ? sourceFile : "", sourceLine, message,
                                    value);
  if (record.empty()) return 0;
  std::string path = MappedPath(variant.windowsPath);
  if (path.empty()) return 0;
  // The folder is never created: without it open fails and nothing is logged.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                             0600));
  if (file.get() < 0) return 0;
  // One write per record: with O_APPEND concurrent writers never interleave
  // inside it.
  [[maybe_unused]] ssize_t written = ::write(file.get(), record.data(), record.size());
  return 0;
}

int WriteHex(const Variant& variant, int level, const char* sourceFile, int sourceLine,
             std::string_view title, std::span<const std::uint8_t> data, std::uint32_t value) {
  if (!variant.hexDump || data.size() > kHexDumpLimit) return 0;
  std::string message;
  message.reserve(title.size() + 1 + data.size() * 2 + data.size() / 16);
  message += title;
  message += '\n';
  message += HexText(data);
  return Write(variant, level, sourceFile, sourceLine, message, value);
}

}  // namespace kivlog
