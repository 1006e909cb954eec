// The folder of the calling account's own Halvex files: the software
// token's store and its PIN records, and the logs.
//
// The software token holds one user's private keys, so each user has their
// own folder, which nobody else may write:
//   - "c:\halvex" under the system root when the root is the user's own (a
//     test's or a developer's root, or root's own system root) and
//     "c/halvex" there is the user's own too;
//   - otherwise, and wherever "c/halvex" is the machine's shared folder
//     (sticky and open to all, as velk-setup makes it), "velk/halvex" in
//     the user's data folder (velk_user_data_folder).
#pragma once

#include <sys/stat.h>

#include <string>

namespace halvex {

// Which missing folders a look-up makes: none, only the user's data folder
// (never "c/halvex" in the user's own root), or whichever the place is.
enum class FolderMaking { none, dataFolder, all };

struct AccountFolder {
  std::string path;  // empty: no folder there (yet)
  bool refused = false;  // a folder on the way is another user's, open to others, or a link
  // The machine's shared "c/halvex", when it is there: earlier versions
  // kept every user's store in it.
  std::string shared;
};

AccountFolder accountFolder(FolderMaking making);

// A Windows path under the system root; empty when it cannot be mapped.
std::string mappedPath(const char* windowsPath);
std::string parentOf(const std::string& path);
// The system root's folder; false when it is not there.
bool systemRoot(struct stat* st);

}  // namespace halvex
