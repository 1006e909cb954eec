// What a VELK_HKEY stands for: one of the predefined roots, or a record made
// by create/open that lives until it is closed.
#ifndef VELK_PLATFORM_REGISTRY_KEY_HANDLE_H
#define VELK_PLATFORM_REGISTRY_KEY_HANDLE_H

#include "key_name.h"
#include "key_store.h"

#include <cstdint>

#include "velk/registry.h"

namespace velk::reg {

enum class View { Machine, User, Classes };

struct KeyRef {
  View view = View::Machine;
  // Machine and User: the key's row, on the connection of that generation
  // (0 for the predefined roots, which are valid on any).
  std::int64_t id = kRootKeyId;
  std::uint64_t generation = 0;
  // Classes: the path below SOFTWARE\Classes, looked up in the user's hive
  // and then the machine's on each use, since either may hold the key.
  KeyPath classesPath;
  std::uint32_t access = VELK_KEY_ALL_ACCESS;
};

// A copy of the handle's record; VELK_ERROR_INVALID_HANDLE for a handle
// that is neither predefined nor open.
std::int32_t resolveKey(VELK_HKEY key, KeyRef& out);
VELK_HKEY openHandle(KeyRef ref);
std::int32_t closeHandle(VELK_HKEY key);

}  // namespace velk::reg

#endif
