// Where the hives live, and the folders and files that hold them with the
// permissions that keep them apart.
//
// The machine hive is in the system root:
//   registry/            0755
//   registry/machine.db  0644, written only by root
//
// A user's hive (HKCU) is in a place that only that user can write, so that
// no other user can plant, block or read it, and that the user can make
// without anyone's help:
//   - in the system root when the root folder is the user's own (it belongs
//     to the user and nobody else may write it: root's own system, a test's
//     or a developer's root; a missing root is made first where the user
//     can make it):
//       registry/users/             0755 of the user
//       registry/users/<uid>/       0700
//       registry/users/<uid>/user.db 0600
//   - otherwise in the user's own data folder: $XDG_DATA_HOME, else
//     $HOME/.local/share, each only when it is an absolute path to a folder
//     of the user's that nobody else may write; the home of the user's
//     account entry only when HOME is unset:
//       velk/                      the user's, writable by nobody else
//       velk/registry/             0700
//       velk/registry/user.db      0600
// Every folder and file on the way that exists already must belong to the
// user and be closed as listed (a symbolic link is refused), else the hive
// is refused with VELK_ERROR_ACCESS_DENIED.
#ifndef VELK_PLATFORM_REGISTRY_HIVE_FILES_H
#define VELK_PLATFORM_REGISTRY_HIVE_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::reg {

std::string machineHivePath(std::string_view root);

// Makes the folders and an empty hive file when missing (machine hive: root
// only).
std::int32_t prepareMachineHive(std::string_view root);
// The same for uid's hive; path receives the hive file's path.
std::int32_t prepareUserHive(std::string_view root, uid_t uid, std::string& path);

}  // namespace velk::reg

#endif
