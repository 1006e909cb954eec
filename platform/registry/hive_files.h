// Where the hives live under the system root, and the folders and files
// that hold them with the permissions that keep them apart:
//   registry/            0755
//   registry/machine.db  0644, written only by root
//   registry/users/      1777, so that every user can add their own folder
//   registry/users/<uid>/user.db   folder 0700 and file 0600 of that user
// A per-user folder rather than a file in a shared one: nobody else can
// plant the hive or its journal files before the user first opens it.
#ifndef VELK_PLATFORM_REGISTRY_HIVE_FILES_H
#define VELK_PLATFORM_REGISTRY_HIVE_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::reg {

std::string machineHivePath(std::string_view root);
std::string userHivePath(std::string_view root, uid_t uid);

// Makes the folders and an empty hive file when missing (machine hive: root
// only). VELK_ERROR_ACCESS_DENIED when a folder or file of the user's hive
// belongs to someone else or is open to others.
std::int32_t prepareMachineHive(std::string_view root);
std::int32_t prepareUserHive(std::string_view root, uid_t uid);

}  // namespace velk::reg

#endif
