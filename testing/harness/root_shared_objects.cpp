/*
 * Lists the shared-memory objects of a system root by scanning /dev/shm for names that begin with
 * the prefix `velk::shmNamePrefix` gives for the root's canonical form, minus its leading '/'.
 * Removal unlinks each listed name, so both functions depend on the root's folder still resolving.
 */
#include "root_shared_objects.h"

#include "shm_name.h"

#include <dirent.h>
#include <sys/mman.h>

#include <memory>

namespace velktest {

namespace {
struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};
}  // namespace

std::vector<std::string> rootSharedObjects(const std::string& root) {
  // shm_open's objects are the files of /dev/shm, named without the '/'.
  const std::string prefix = velk::shmNamePrefix(velk::canonicalRoot(root)).substr(1);
  std::vector<std::string> names;
  const std::unique_ptr<DIR, CloseFolder> folder(opendir("/dev/shm"));
  if (!folder) return names;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

std::size_t removeRootSharedObjects(const std::string& root) {
  std::size_t removed = 0;
  for (const std::string& name : rootSharedObjects(root)) {
    // shm_unlink takes the name with its leading '/', so it is put back; names already gone are
    // not counted.
    if (shm_unlink(("/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velktest
