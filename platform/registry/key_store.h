// Keys and values of one hive, as rows of its SQLite database. Every
// function runs inside a transaction the caller holds and returns a Win32
// code.
#ifndef VELK_PLATFORM_REGISTRY_KEY_STORE_H
#define VELK_PLATFORM_REGISTRY_KEY_STORE_H

#include "key_name.h"

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::reg {

// The hive's root key; created with the schema.
inline constexpr std::int64_t kRootKeyId = 1;

// Win32 code for an SQLite result.
std::int32_t fromSqlite(int rc);

// Creates the tables and the root key when missing.
std::int32_t createSchema(sqlite3* db);

struct StoredValue {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// SUCCESS, or VELK_ERROR_KEY_DELETED when the key is gone.
std::int32_t keyExists(sqlite3* db, std::int64_t key);
// VELK_ERROR_FILE_NOT_FOUND when a component is missing.
std::int32_t findPath(sqlite3* db, std::int64_t from, const KeyPath& path, std::int64_t& id);
// Finds the path, creating the missing components.
std::int32_t createPath(sqlite3* db, std::int64_t from, const KeyPath& path, std::int64_t& id);

// Subkey and value names are enumerated in the order of their folded names.
enum class NameKind { Subkeys, Values };
std::int32_t allNames(sqlite3* db, std::int64_t key, NameKind kind, std::vector<NameComponent>& out);
// The name at index, or the first name after folded; found is false past the
// last. Each is one seek in the key's index of names.
std::int32_t nameAt(sqlite3* db, std::int64_t key, NameKind kind, std::uint32_t index,
                    NameComponent& out, bool& found);
std::int32_t nameAfter(sqlite3* db, std::int64_t key, NameKind kind, std::string_view folded,
                       NameComponent& out, bool& found);

// What changes whenever anything in the hive changes: commits of other
// connections and rows written by this one.
struct ChangeStamp {
  std::int64_t dataVersion = -1;
  std::int64_t ownChanges = -1;
  bool operator==(const ChangeStamp&) const = default;
};
std::int32_t changeStamp(sqlite3* db, ChangeStamp& out);
std::int32_t hasSubkeys(sqlite3* db, std::int64_t key, bool& any);

// VELK_ERROR_FILE_NOT_FOUND when the value is missing.
std::int32_t readValue(sqlite3* db, std::int64_t key, std::string_view folded, StoredValue& out);
// Adds or replaces; a replaced value takes the new name's case.
std::int32_t writeValue(sqlite3* db, std::int64_t key, std::string_view name, std::uint32_t type,
                        std::span<const std::uint8_t> data);
std::int32_t removeValue(sqlite3* db, std::int64_t key, std::string_view folded);

// Removes the key's subkeys and values, and the key itself when withKey.
std::int32_t removeTree(sqlite3* db, std::int64_t key, bool withKey);

}  // namespace velk::reg

#endif
