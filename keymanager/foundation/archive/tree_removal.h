// Deleting a folder tree for good, and moving one into the user's trash.
#ifndef TESSMOOR_FOUNDATION_ARCHIVE_TREE_REMOVAL_H
#define TESSMOOR_FOUNDATION_ARCHIVE_TREE_REMOVAL_H

#include <string>

namespace tessmoor {

// Removes the file, link or folder tree at the path; symbolic links are
// removed, never followed. 0 or the errno of the first failure.
int RemoveTree(const std::string& path);

// Moves the file or folder at the path into the trash of the freedesktop.org
// trash specification: the user's own ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash), or, for a path on another file system, the
// .Trash-<uid> folder at the top of that file system. Each item gets a
// unique name in "files" and its record "<name>.trashinfo" in "info". 0 or
// the errno of the failure.
int MoveToTrash(const std::string& path);

}  // namespace tessmoor

#endif
