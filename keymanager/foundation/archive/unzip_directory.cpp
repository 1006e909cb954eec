// Unpacking an archive below a target folder. Every path is resolved from a
// descriptor of the target, one part at a time without following symbolic
// links, so an entry can only land inside the target whatever its name or
// what the folders already hold; the process's current folder is not used.
#include "foundation/archive/entry_name.h"
#include "foundation/archive/folder_functions.h"
#include "foundation/archive/zip_functions.h"
#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/unique_fd.h"
#include "velk/errors.h"

#include <minizip/unzip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

class UnzipOwner {
 public:
  explicit UnzipOwner(unzFile file) : file_(file) {}
  ~UnzipOwner() {
    if (file_ != nullptr) unzClose(file_);
  }
  UnzipOwner(const UnzipOwner&) = delete;
  UnzipOwner& operator=(const UnzipOwner&) = delete;
  unzFile get() const { return file_; }

 private:
  unzFile file_;
};

ZipResult SystemError(int errnum) { return velk_win32_error_from_errno(errnum); }

ZipResult ZipLayerError(int code) { return static_cast<ZipResult>(code); }

UniqueFd OpenFolderAt(int parent, const std::string& name) {
  return UniqueFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder parts[0]/.../parts[count-1] below root, making missing
// levels when `create`. Empty with errno set when a level is missing (and
// not to be made), is not a folder, or is a symbolic link.
UniqueFd OpenFolderPath(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current; ++i) {
    if (create && mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
    current = OpenFolderAt(current.get(), parts[i]);
  }
  return current;
}

// A file being unpacked: a temporary file beside its final name, removed
// unless it was put in place.
class PendingFile {
 public:
  explicit PendingFile(int folder) : folder_(folder) {}
  ~PendingFile() {
    if (fd_) unlinkat(folder_, name_.c_str(), 0);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool Create(const std::string& finalName) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      name_ = "." + finalName.substr(0, 200) + "." + std::to_string(random()) + ".part";
      fd_.reset(openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_ || errno != EEXIST) return static_cast<bool>(fd_);
    }
    return false;
  }
  int fd() const { return fd_.get(); }

  // Renames the file over the final name; errno set on failure.
  bool Commit(const std::string& finalName) {
    if (renameat(folder_, name_.c_str(), folder_, finalName.c_str()) != 0) return false;
    fd_.reset();
    return true;
  }

 private:
  int folder_;
  std::string name_;
  UniqueFd fd_;
};

// The entry's time, recorded as local time.
timespec EntryTime(const unz_file_info64& info) {
  tm t{};
  t.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
  t.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  t.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  t.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  t.tm_min = static_cast<int>(info.tmu_date.tm_min);
  t.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  t.tm_isdst = -1;
  return timespec{mktime(&t), 0};
}

ZipResult UnpackFile(unzFile zip, const unz_file_info64& info, int root, const std::vector<std::string>& parts) {
  const UniqueFd folder = OpenFolderPath(root, parts, parts.size() - 1, false);
  if (!folder) return SystemError(errno);
  PendingFile file(folder.get());
  if (!file.Create(parts.back())) return SystemError(errno);

  int rc = unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) return ZipLayerError(rc);
  std::vector<uint8_t> buffer(64 * 1024);
  ZipResult result = kZipOk;
  uint64_t written = 0;
  for (;;) {
    const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      result = ZipLayerError(n);
      break;
    }
    if (n == 0) break;
    // The stated sizes were checked against the limits: no more than that.
    written += static_cast<uint64_t>(n);
    if (written > info.uncompressed_size) {
      result = kZipTooLarge;
      break;
    }
    if (!WriteAll(file.fd(), std::span(buffer.data(), static_cast<size_t>(n)))) {
      result = SystemError(errno);
      break;
    }
  }
  // Closing checks the data against the entry's CRC once it was read whole.
  rc = unzCloseCurrentFile(zip);
  if (result != kZipOk) return result;
  if (rc != UNZ_OK) return ZipLayerError(rc);

  const timespec times[2] = {EntryTime(info), EntryTime(info)};
  if (fchmod(file.fd(), FilePermissions(static_cast<uint32_t>(info.external_fa))) != 0 ||
      futimens(file.fd(), times) != 0 || !file.Commit(parts.back())) {
    return SystemError(errno);
  }
  return kZipOk;
}

// An archive of no entries is its end record alone, which minizip does not
// find at the very start of a file.
bool IsEmptyArchive(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t end[22] = {};
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || pread(fd.get(), end, sizeof end, 0) != static_cast<ssize_t>(sizeof end)) {
    return false;
  }
  auto u16 = [&end](size_t at) { return static_cast<unsigned>(end[at] | (end[at + 1] << 8)); };
  const bool signature = end[0] == 'P' && end[1] == 'K' && end[2] == 5 && end[3] == 6;
  return signature && u16(8) == 0 && u16(10) == 0 && static_cast<uint64_t>(st.st_size) == sizeof end + u16(20);
}

ZipResult UnpackEntry(unzFile zip, int root) {
  unz_file_info64 info{};
  // A name is at most 65535 bytes long.
  std::vector<char> name(65536 + 1);
  const int rc =
      unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return ZipLayerError(rc);
  const std::string_view rawName(name.data(), std::min<size_t>(info.size_filename, name.size() - 1));
  const std::vector<std::string> parts = CleanEntryName(rawName);
  if (parts.empty()) return kZipOk;

  switch (KindOfEntry(rawName, static_cast<uint32_t>(info.external_fa))) {
    case EntryKind::SymbolicLink:
      return kZipOk;
    case EntryKind::Folder:
      return OpenFolderPath(root, parts, parts.size(), true) ? kZipOk : kZipFailed;
    case EntryKind::File:
      return UnpackFile(zip, info, root, parts);
  }
  return kZipFailed;
}

// The entry count and the sizes the entries state, against the limits,
// before anything is unpacked.
ZipResult CheckLimits(unzFile zip, const unz_global_info64& global, const UnzipLimits& limits) {
  if (global.number_entry > limits.entries) return kZipTooLarge;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  int rc = unzGoToFirstFile(zip);
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return ZipLayerError(rc);
    if (++entries > limits.entries || info.uncompressed_size > limits.bytes - bytes) return kZipTooLarge;
    bytes += info.uncompressed_size;
  }
  return rc == UNZ_END_OF_LIST_OF_FILE ? kZipOk : ZipLayerError(rc);
}

}  // namespace

ZipResult UnZipToDirectory(std::u16string_view archivePath, std::u16string_view targetFolder,
                           const UnzipLimits& limits) {
  if (archivePath.empty() || targetFolder.empty() || !MakeSureDirectoryExists(targetFolder)) return kZipFailed;
  const std::optional<std::string> archive = LocalFolderPath(archivePath);
  const std::optional<std::string> target = LocalFolderPath(targetFolder);
  if (!archive || !target) return kZipFailed;
  const UniqueFd root(open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return kZipFailed;

  const UnzipOwner zip(unzOpen64(archive->c_str()));
  if (zip.get() == nullptr) return IsEmptyArchive(*archive) ? kZipOk : kZipFailed;
  unz_global_info64 global{};
  int rc = unzGetGlobalInfo64(zip.get(), &global);
  if (rc != UNZ_OK) return ZipLayerError(rc);
  if (global.number_entry == 0) return kZipOk;
  if (const ZipResult checked = CheckLimits(zip.get(), global, limits); checked != kZipOk) return checked;
  rc = unzGoToFirstFile(zip.get());
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
    const ZipResult result = UnpackEntry(zip.get(), root.get());
    if (result != kZipOk) return result;
  }
  return rc == UNZ_END_OF_LIST_OF_FILE ? kZipOk : ZipLayerError(rc);
}

}  // namespace tessmoor
