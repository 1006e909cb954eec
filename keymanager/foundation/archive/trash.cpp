// Moving a file or folder into a freedesktop.org trash folder: the item's
// record is made first with O_EXCL, which reserves its name, then the item
// is renamed into "files"; a failed rename takes the record back.
#include "foundation/archive/tree_removal.h"

#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {
namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string HomeTrash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/Trash";
  }
  return HomeFolder() + "/.local/share/Trash";
}

// The top folder of the file system that holds the path.
std::optional<std::string> MountTop(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  const dev_t device = st.st_dev;
  std::string top = path;
  while (top != "/") {
    const size_t slash = top.rfind('/');
    const std::string parent = slash == 0 ? "/" : top.substr(0, slash);
    if (stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    top = parent;
  }
  return top;
}

// Percent-encodes the path for the record's "Path=" line, '/' kept.
std::string EscapePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("/-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Record(const std::string& recordedPath) {
  char date[32] = {};
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + EscapePath(recordedPath) + "\nDeletionDate=" + date + "\n";
}

// A trash folder in the freedesktop layout that may hold items: "files" and
// "info" made (0700) when missing, every level a real folder of ours.
bool PrepareTrash(const std::string& trash) {
  for (const std::string& folder : {trash, trash + "/files", trash + "/info"}) {
    if (!MakeSureFolderExists(folder, 0700)) return false;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      errno = EACCES;
      return false;
    }
  }
  return true;
}

// Moves the item into one trash folder; `recordedPath` is what the record
// names (absolute for the home trash, relative to the top of the file
// system for a top-folder trash).
int MoveInto(const std::string& trash, const std::string& path, const std::string& recordedPath) {
  if (!PrepareTrash(trash)) return errno;
  const std::string base = path.substr(path.rfind('/') + 1);
  const std::string record = Record(recordedPath);
  // Every name taken so far costs one attempt; the count is bounded by what
  // the trash holds.
  for (unsigned n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const std::string info = trash + "/info/" + name + ".trashinfo";
    const std::string target = trash + "/files/" + name;
    UniqueFd fd(open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return errno;
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
      // An item left without its record keeps its name.
      fd.reset();
      unlink(info.c_str());
      continue;
    }
    if (!WriteAll(fd.get(), std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size())) ||
        fsync(fd.get()) != 0) {
      const int err = errno;
      unlink(info.c_str());
      return err;
    }
    fd.reset();
    if (rename(path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      unlink(info.c_str());
      return err;
    }
    return 0;
  }
}

}  // namespace

int MoveToTrash(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0) return path.empty() ? EINVAL : errno;
  const int home = MoveInto(HomeTrash(), path, path);
  if (home != EXDEV) return home;
  const std::optional<std::string> top = MountTop(path);
  if (!top) return errno;
  const std::string prefix = *top == "/" ? "/" : *top + "/";
  const std::string trash = prefix + ".Trash-" + std::to_string(getuid());
  return MoveInto(trash, path, path.substr(prefix.size()));
}

}  // namespace tessmoor
