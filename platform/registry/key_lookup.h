// Finding a handle's key in the hives that hold it. HKLM and HKCU keys live
// in one hive each; an HKCR key is the user's SOFTWARE\Classes key of that
// path overlaying the machine's: reads look in the user's hive first, writes
// go to the machine hive for root and to the user's hive for everyone else.
#ifndef VELK_PLATFORM_REGISTRY_KEY_LOOKUP_H
#define VELK_PLATFORM_REGISTRY_KEY_LOOKUP_H

#include "hive.h"
#include "key_handle.h"

#include <cstdint>
#include <vector>

namespace velk::reg {

// A key as a path from a start key within one hive.
struct Location {
  View view;  // Machine or User
  Hive* hive;
  std::uint64_t generation;
  std::int64_t from;
  KeyPath path;
};

// The location of ref's key + rel in the hive of view.
Location locate(const KeyRef& ref, View view, const KeyPath& rel);
// The hives to read in, in order.
std::vector<View> readViews(const KeyRef& ref);
// The hive that writes through ref go to.
View writeView(const KeyRef& ref);

// The value as the first hive holding it has it.
std::int32_t readMergedValue(const KeyRef& ref, std::string_view folded, StoredValue& out);
// The subkey or value name at index among the names of all hives, ordered by
// folded name; for a name in several hives the first hive's spelling.
// VELK_ERROR_NO_MORE_ITEMS past the last. Stepping through the indexes of an
// unchanged key in order through one handle costs one seek per step.
std::int32_t mergedNameAt(VELK_HKEY handle, const KeyRef& ref, NameKind kind, std::uint32_t index,
                          NameComponent& out);

}  // namespace velk::reg

#endif
