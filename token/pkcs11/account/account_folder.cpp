// Finding (and making) the account's own Halvex folder.
#include "account_folder.h"

#include "velk/platform.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvex {
namespace {

constexpr char kHalvexFolder[] = "c:\\halvex";

bool isSharedFolder(const struct stat& st) {
  return (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

bool isSharedFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && isSharedFolder(st);
}

enum class Folder { own, shared, missing, refused };

// A folder below a system root of the user's own, made with `mode` when
// missing and `create` is set: the user's own (no link, writable by nobody
// else), the machine's shared one (sticky and open to all), missing (a file
// that is no folder holds no files either), or anything else.
Folder folderInOwnRoot(const std::string& path, mode_t mode, bool create) {
  if (create && ::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Folder::missing : Folder::refused;
  }
  if (S_ISLNK(st.st_mode)) return Folder::refused;
  if (!S_ISDIR(st.st_mode)) return Folder::missing;
  if (isSharedFolder(st)) return Folder::shared;
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 ? Folder::own : Folder::refused;
}

AccountFolder at(std::string path) { return {std::move(path), false, {}}; }
AccountFolder refusal() { return {{}, true, {}}; }

}  // namespace

std::string mappedPath(const char* windowsPath) {
  const size_t need = velk_map_path(windowsPath, nullptr, 0);
  if (need == 0) return {};
  std::string out(need + 1, '\0');
  const size_t length = velk_map_path(windowsPath, out.data(), out.size());
  out.resize(length < out.size() ? length : 0);
  return out;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool systemRoot(struct stat* st) { return ::stat(velk_root(), st) == 0 && S_ISDIR(st->st_mode); }

AccountFolder accountFolder(FolderMaking making) {
  const std::string halvex = mappedPath(kHalvexFolder);
  struct stat root {};
  if (!halvex.empty() && systemRoot(&root) && root.st_uid == ::geteuid() &&
      (root.st_mode & 022) == 0) {
    const bool create = making == FolderMaking::all;
    switch (folderInOwnRoot(parentOf(halvex), 0755, create)) {
      case Folder::own:
        break;
      case Folder::missing:
        return {};
      case Folder::shared:
      case Folder::refused:
        return refusal();
    }
    switch (folderInOwnRoot(halvex, 0700, create)) {
      case Folder::own:
        return at(halvex);
      case Folder::missing:
        return {};
      case Folder::shared:
        break;  // the machine's: every user's files are in their own data folder
      case Folder::refused:
        return refusal();
    }
  }
  AccountFolder own;
  if (!halvex.empty() && isSharedFolder(halvex)) own.shared = halvex;
  char folder[4096];
  const size_t length = velk_user_data_folder("halvex", making == FolderMaking::none ? 0 : 1,
                                              folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) {
    own.refused = length != 0 || velk_get_last_error() != VELK_ERROR_PATH_NOT_FOUND;
  } else {
    own.path.assign(folder, length);
  }
  return own;
}

}  // namespace halvex
