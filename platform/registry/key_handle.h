// What a VELK_HKEY stands for: one of the predefined roots, or a record made
// by create/open that lives until it is closed.
#ifndef VELK_PLATFORM_REGISTRY_KEY_HANDLE_H
#define VELK_PLATFORM_REGISTRY_KEY_HANDLE_H

#include "key_name.h"
#include "key_store.h"

#include <cstdint>
#include <vector>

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

// Where the last enumeration through a handle stood, so that the next index
// continues from there instead of counting from the first name. It holds
// while every hive read is unchanged since.
struct EnumCursor {
  std::uint32_t index = 0;
  NameComponent at;                 // the name at index
  std::vector<ChangeStamp> stamps;  // of each hive read, in reading order
};
// False when the handle has none (a predefined root, or no enumeration yet).
bool cursorOf(VELK_HKEY key, NameKind kind, EnumCursor& out);
// Kept for an open handle; a closed or predefined one keeps nothing.
void keepCursor(VELK_HKEY key, NameKind kind, EnumCursor cursor);

// A copy of the handle's record; VELK_ERROR_INVALID_HANDLE for a handle
// that is neither predefined nor open.
std::int32_t resolveKey(VELK_HKEY key, KeyRef& out);
VELK_HKEY openHandle(KeyRef ref);
std::int32_t closeHandle(VELK_HKEY key);

}  // namespace velk::reg

#endif
