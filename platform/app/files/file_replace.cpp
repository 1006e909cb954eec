/*
 * Replaces a file whole: the source is copied into a hidden temporary file in the destination's
 * folder, given the right mode, fsynced, closed, renamed over the destination, and then the folder
 * itself is fsynced. Any failure before the rename removes the temporary file and returns that
 * step's errno. A separate helper makes a private temporary folder under $TMPDIR or /tmp.
 */
#include "files/file_replace.h"

#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace velk::files {
namespace {


// Loops over short writes and EINTR; returns 0 or the errno of the failing write.
int WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Reading with pread from offset 0 copies the whole source whatever its file position, and leaves
// that position unmoved.
int CopyFrom(int src, int dst) {
  std::vector<uint8_t> buffer(64 * 1024);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(src, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int error = WriteAll(dst, buffer.data(), static_cast<size_t>(n))) return error;
    offset += n;
  }
}

int SyncFolder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::filesystem::path> MakePrivateFolder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; otherwise /tmp is used.
  std::string pattern = (tmp && *tmp == '/') ? tmp : "/tmp";
  pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
  return std::filesystem::path(pattern);
}

int ReplaceFile(int src_fd, const std::filesystem::path& dest) {
  struct stat src_stat {};
  if (::fstat(src_fd, &src_stat) != 0) return errno;
  mode_t mode = src_stat.st_mode & 07777;
  struct stat dest_stat {};
  if (::stat(dest.c_str(), &dest_stat) == 0) {
    // Source and destination are the same file (same device and inode), so nothing is written.
    if (dest_stat.st_dev == src_stat.st_dev && dest_stat.st_ino == src_stat.st_ino) return 0;
    mode = dest_stat.st_mode & 07777;
  } else if (errno != ENOENT) {
    return errno;
  }
  // The temporary file must sit on the destination's filesystem for the rename to work; with dest
  // "/opt/a/bin" it is "/opt/a/.bin.XXXXXX".
  const std::filesystem::path folder = dest.has_parent_path() ? dest.parent_path() : ".";
  std::string temp = (folder / ("." + dest.filename().string() + ".XXXXXX")).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return errno;
  int error = CopyFrom(src_fd, out.get());
  if (!error && ::fchmod(out.get(), mode) != 0) error = errno;
  if (!error && ::fsync(out.get()) != 0) error = errno;
  // The descriptor is released before close so that a close error is reported here and UniqueFd
  // does not close it a second time.
  if (!error && ::close(out.release()) != 0) error = errno;
  if (!error && ::rename(temp.c_str(), dest.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // Syncing the folder makes the rename itself durable.
  return SyncFolder(folder);
}

}  // namespace velk::files
