#include "foundation/archive/tree_removal.h"

#include "foundation/support/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {
namespace {

int RemoveAt(int parent, const char* name);

// Removes everything in the folder open on `folder`. The names are read
// first and the listing closed, so each level holds one descriptor only.
int EmptyFolder(int folder) {
  const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return errno;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    const int err = errno;
    close(listing);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listed = errno;
  closedir(dir);
  if (listed != 0) return listed;
  for (const std::string& name : names) {
    if (const int result = RemoveAt(folder, name.c_str()); result != 0 && result != ENOENT) return result;
  }
  return 0;
}

int RemoveAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0) return 0;
  // Linux answers EISDIR for a folder, POSIX allows EPERM.
  const int unlinkError = errno;
  if (unlinkError != EISDIR && unlinkError != EPERM) return unlinkError;
  const UniqueFd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOTDIR ? unlinkError : errno;
  if (const int result = EmptyFolder(folder.get()); result != 0) return result;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int RemoveTree(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str()); }

}  // namespace tessmoor
