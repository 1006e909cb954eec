// The shared-memory objects of a system root (its named mutexes, counters
// and login holds, "/velk-<hash of the root>-..."): a test's root is gone
// for good once its folder is, so its objects go with it.
#ifndef VELK_TESTING_HARNESS_ROOT_SHARED_OBJECTS_H
#define VELK_TESTING_HARNESS_ROOT_SHARED_OBJECTS_H

#include <string>
#include <vector>

namespace velktest {

// The names (without the leading '/') of the objects of `root` that exist
// now. Named as the platform names them: call it while the root's folder
// still exists, since a root reached through a symbolic link is named by
// the folder it leads to.
std::vector<std::string> rootSharedObjects(const std::string& root);

// Removes the objects of `root` (see above); how many went.
std::size_t removeRootSharedObjects(const std::string& root);

}  // namespace velktest

#endif
