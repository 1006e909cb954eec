/* root-shared-objects: the shared-memory objects of a system root, for the
 * shell and Python tests and the suite's leftover check.
 *
 *   root-shared-objects list ROOT      their names in /dev/shm, one a line
 *   root-shared-objects remove ROOT... removes those of each root
 *
 * Run it while the root's folder still exists (see root_shared_objects.h).
 * Exit 0, 2 on a wrong command line. */
#include "root_shared_objects.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view command = argc > 2 ? argv[1] : "";
  if (command == "list" && argc == 3) {
    for (const std::string& name : velktest::rootSharedObjects(argv[2])) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "remove") {
    for (int i = 2; i < argc; ++i) velktest::removeRootSharedObjects(argv[i]);
    return 0;
  }
  std::fprintf(stderr, "usage: root-shared-objects list ROOT | remove ROOT...\n");
  return 2;
}
