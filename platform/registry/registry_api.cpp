// The Reg*-style entry points of the registry stand-in.
#include "key_lookup.h"
#include "velk/registry.h"

#include <cstring>
#include <new>
#include <span>
#include <string>

namespace velk::reg {

namespace {

// Rights that change a key: values, subkeys, the key itself, its security,
// and the generic write and all rights.
constexpr std::uint32_t kWriteRights = VELK_KEY_SET_VALUE | VELK_KEY_CREATE_SUB_KEY | 0x00000020u |
                                       0x00010000u | 0x00040000u | 0x00080000u | 0x10000000u |
                                       0x40000000u;

// Turns any exception into a code, so none crosses the extern "C" boundary. std::bad_alloc becomes
// VELK_ERROR_NOT_ENOUGH_MEMORY, and anything else becomes VELK_ERROR_REGISTRY_IO_FAILED.
template <typename Fn>
std::int32_t guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return VELK_ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return VELK_ERROR_REGISTRY_IO_FAILED;
  }
}

std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::uint32_t size) {
  // A null pointer gives an empty span whatever size says; setValue has already rejected null data
  // with a nonzero size.
  return data == nullptr ? std::span<const std::uint8_t>() : std::span(data, size);
}

// Copies data out as RegQueryValueEx does: a null buffer asks for the size,
// a short one gives VELK_ERROR_MORE_DATA with the size needed.
std::int32_t copyData(std::span<const std::uint8_t> value, std::uint8_t* data,
                      std::uint32_t* size) {
  // With no size pointer nothing is reported. queryValue and enumValue reject data without a size
  // earlier, so data is null here too.
  if (size == nullptr) return VELK_ERROR_SUCCESS;
  const auto needed = static_cast<std::uint32_t>(value.size());
  // Example: a 10-byte value with *size 4 gives MORE_DATA, sets *size to 10 and copies nothing. A
  // null buffer instead reports 10 with success.
  if (data != nullptr && *size < needed) {
    *size = needed;
    return VELK_ERROR_MORE_DATA;
  }
  if (data != nullptr && needed > 0) std::memcpy(data, value.data(), needed);
  *size = needed;
  return VELK_ERROR_SUCCESS;
}

// Copies a name with its NUL; *size is the length without the NUL, or on
// VELK_ERROR_MORE_DATA the buffer size needed with it.
std::int32_t copyName(const std::string& value, char* name, std::uint32_t* size) {
  // Example: "Run" needs 4 bytes. *size 3 gives MORE_DATA with *size set to 4; *size 4 copies
  // "Run" and its NUL and sets *size to 3.
  const auto needed = static_cast<std::uint32_t>(value.size() + 1);
  if (*size < needed) {
    *size = needed;
    return VELK_ERROR_MORE_DATA;
  }
  std::memcpy(name, value.c_str(), needed);
  *size = needed - 1;
  return VELK_ERROR_SUCCESS;
}

// True only for the HKCR handle itself with no subkey. openKey treats this key as always present,
// and deleteKey refuses to remove it.
bool isClassesRoot(const KeyRef& ref, const KeyPath& rel) {
  return ref.view == View::Classes && ref.classesPath.empty() && rel.empty();
}

std::int32_t createKey(VELK_HKEY parent, const char* subkey, std::uint32_t access,
                       VELK_HKEY* result) {
  // result is cleared first, so every later failure leaves it null.
  if (result == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref;
  if (const auto err = resolveKey(parent, ref); err != VELK_ERROR_SUCCESS) return err;
  KeyPath rel;
  if (!parseKeyPath(subkey, rel)) return VELK_ERROR_INVALID_PARAMETER;

  // HKCR writes go to the hive that writeView picks, so a key present only in the other hive is
  // created again in this one.
  Location at = locate(ref, writeView(ref), rel);
  std::int64_t id = 0;
  std::int32_t err;
  if (at.hive->writable()) {
    err = at.hive->run(Transaction::Kind::Write, at.generation, [&](sqlite3* db) -> std::int32_t {
      const auto found = findPath(db, at.from, at.path, id);
      // Only a missing key goes on to be created. A found key is opened whatever rights the parent
      // handle holds, and other errors return as they are.
      if (found != VELK_ERROR_FILE_NOT_FOUND) return found;
      if ((ref.access & VELK_KEY_CREATE_SUB_KEY) == 0) return VELK_ERROR_ACCESS_DENIED;
      return createPath(db, at.from, at.path, id);
    });
  } else {
    // Only an existing key opened for reading.
    if ((access & kWriteRights) != 0) return VELK_ERROR_ACCESS_DENIED;
    err = at.hive->run(Transaction::Kind::Read, at.generation,
                       [&](sqlite3* db) -> std::int32_t { return findPath(db, at.from, at.path, id); });
    // A missing key in a hive that cannot take writes cannot be created, so it is reported as
    // denied.
    if (err == VELK_ERROR_FILE_NOT_FOUND) err = VELK_ERROR_ACCESS_DENIED;
  }
  if (err != VELK_ERROR_SUCCESS) return err;

  KeyRef made{ref.view, id, at.generation, {}, access};
  // An HKCR handle keeps its path rather than a row, so each later use looks the key up again in
  // both hives.
  if (ref.view == View::Classes) made = KeyRef{View::Classes, 0, 0, joinPaths(ref.classesPath, rel), access};
  *result = openHandle(std::move(made));
  return VELK_ERROR_SUCCESS;
}

std::int32_t openKey(VELK_HKEY parent, const char* subkey, std::uint32_t access,
                     VELK_HKEY* result) {
  if (result == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref;
  if (const auto err = resolveKey(parent, ref); err != VELK_ERROR_SUCCESS) return err;
  KeyPath rel;
  if (!parseKeyPath(subkey, rel)) return VELK_ERROR_INVALID_PARAMETER;

  if (ref.view == View::Classes) {
    // HKCR itself always exists; a key below it when either hive has it.
    std::int32_t err = isClassesRoot(ref, rel) ? VELK_ERROR_SUCCESS : VELK_ERROR_FILE_NOT_FOUND;
    for (const View view : readViews(ref)) {
      // The search ends at the first hive that holds the key, or at any error other than a missing
      // key.
      if (err != VELK_ERROR_FILE_NOT_FOUND) break;
      Location at = locate(ref, view, rel);
      std::int64_t id = 0;
      err = at.hive->run(Transaction::Kind::Read, at.generation,
                         [&](sqlite3* db) -> std::int32_t { return findPath(db, at.from, at.path, id); });
    }
    if (err != VELK_ERROR_SUCCESS) return err;
    *result = openHandle(KeyRef{View::Classes, 0, 0, joinPaths(ref.classesPath, rel), access});
    return VELK_ERROR_SUCCESS;
  }

  Location at = locate(ref, ref.view, rel);
  std::int64_t id = 0;
  const auto err = at.hive->run(Transaction::Kind::Read, at.generation,
                                [&](sqlite3* db) -> std::int32_t { return findPath(db, at.from, at.path, id); });
  if (err != VELK_ERROR_SUCCESS) return err;
  // Write rights are checked after the key is found, so a missing key still reports
  // FILE_NOT_FOUND. HKCR handles get no such check here; their writes are checked in writeAt.
  if ((access & kWriteRights) != 0 && !at.hive->writable()) return VELK_ERROR_ACCESS_DENIED;
  *result = openHandle(KeyRef{ref.view, id, at.generation, {}, access});
  return VELK_ERROR_SUCCESS;
}

std::int32_t queryValue(VELK_HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size) {
  // Data with no size to bound it is rejected; a size without data only asks for the length.
  if (data != nullptr && size == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (const auto err = resolveKey(key, ref); err != VELK_ERROR_SUCCESS) return err;
  // Rights come from the access recorded in the handle when it was opened.
  if ((ref.access & VELK_KEY_QUERY_VALUE) == 0) return VELK_ERROR_ACCESS_DENIED;
  StoredValue value;
  // A null name means the default value, which is folded like any other name.
  const auto err = readMergedValue(ref, foldName(name ? name : ""), value);
  if (err != VELK_ERROR_SUCCESS) return err;
  if (type != nullptr) *type = value.type;
  return copyData(value.data, data, size);
}

// Runs fn(db, id) in a write transaction on the key that writes through ref
// go to; with create, an HKCR key missing from that hive is made there.
template <typename Fn>
std::int32_t writeAt(const KeyRef& ref, const KeyPath& rel, bool create, Fn&& fn) {
  Location at = locate(ref, writeView(ref), rel);
  // A hive that cannot take writes refuses before any transaction starts.
  if (!at.hive->writable()) return VELK_ERROR_ACCESS_DENIED;
  return at.hive->run(Transaction::Kind::Write, at.generation, [&](sqlite3* db) -> std::int32_t {
    std::int64_t id = 0;
    // Only setValue creates here: an HKCR key seen through the other hive is made in the write
    // hive before its value is written. With an empty rel, as setValue and deleteValue pass,
    // findPath only checks that an HKLM or HKCU handle's row still exists.
    const auto err = create && ref.view == View::Classes
                         ? createPath(db, at.from, at.path, id)
                         : findPath(db, at.from, at.path, id);
    if (err != VELK_ERROR_SUCCESS) return err;
    return fn(db, id);
  });
}

std::int32_t setValue(VELK_HKEY key, const char* name, std::uint32_t type,
                      const std::uint8_t* data, std::uint32_t size) {
  if (data == nullptr && size != 0) return VELK_ERROR_INVALID_PARAMETER;
  // A DWORD must be exactly 4 bytes; other types take any size.
  if (type == VELK_REG_DWORD && size != 4) return VELK_ERROR_INVALID_PARAMETER;
  // The length is checked only for a non-null name; null stands for the default value.
  if (name != nullptr && std::strlen(name) > kMaxValueNameLength) return VELK_ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (const auto err = resolveKey(key, ref); err != VELK_ERROR_SUCCESS) return err;
  if ((ref.access & VELK_KEY_SET_VALUE) == 0) return VELK_ERROR_ACCESS_DENIED;
  const std::string valueName = name ? name : "";
  return writeAt(ref, {}, true, [&](sqlite3* db, std::int64_t id) -> std::int32_t {
    return writeValue(db, id, valueName, type, bytes(data, size));
  });
}

std::int32_t deleteValue(VELK_HKEY key, const char* name) {
  KeyRef ref;
  if (const auto err = resolveKey(key, ref); err != VELK_ERROR_SUCCESS) return err;
  if ((ref.access & VELK_KEY_SET_VALUE) == 0) return VELK_ERROR_ACCESS_DENIED;
  const std::string folded = foldName(name ? name : "");
  // No creation happens here. So an HKCR value held only by the other hive is not removed, and a
  // key missing from the write hive gives FILE_NOT_FOUND.
  return writeAt(ref, {}, false,
                 [&](sqlite3* db, std::int64_t id) -> std::int32_t { return removeValue(db, id, folded); });
}

std::int32_t deleteKey(VELK_HKEY parent, const char* subkey, bool tree) {
  KeyRef ref;
  if (const auto err = resolveKey(parent, ref); err != VELK_ERROR_SUCCESS) return err;
  KeyPath rel;
  if (!parseKeyPath(subkey, rel)) return VELK_ERROR_INVALID_PARAMETER;
  // Without a subkey a tree deletion empties the key and keeps it.
  const bool withKey = !tree || !rel.empty();
  // The HKCR root is never removed, though a tree deletion with no subkey may empty it. Example:
  // delete_key(h, nullptr) removes h's key when it has no subkeys, while delete_tree(h, nullptr)
  // clears it and keeps it.
  if (withKey && isClassesRoot(ref, rel)) return VELK_ERROR_ACCESS_DENIED;
  return writeAt(ref, rel, false, [&](sqlite3* db, std::int64_t id) -> std::int32_t {
    // A hive's root row is never removed, only emptied.
    if (withKey && id == kRootKeyId) return VELK_ERROR_ACCESS_DENIED;
    if (!tree) {
      bool any = false;
      if (const auto err = hasSubkeys(db, id, any); err != VELK_ERROR_SUCCESS) return err;
      // A plain key deletion refuses a key that still has subkeys.
      if (any) return VELK_ERROR_ACCESS_DENIED;
    }
    return removeTree(db, id, withKey);
  });
}

std::int32_t enumKey(VELK_HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize) {
  if (name == nullptr || nameSize == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (const auto err = resolveKey(key, ref); err != VELK_ERROR_SUCCESS) return err;
  if ((ref.access & VELK_KEY_ENUMERATE_SUB_KEYS) == 0) return VELK_ERROR_ACCESS_DENIED;
  NameComponent found;
  // The handle itself is passed so that mergedNameAt can keep its cursor on it for the next index.
  if (const auto err = mergedNameAt(key, ref, NameKind::Subkeys, index, found);
      err != VELK_ERROR_SUCCESS) {
    return err;
  }
  return copyName(found.name, name, nameSize);
}

std::int32_t enumValue(VELK_HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize,
                       std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize) {
  if (name == nullptr || nameSize == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataSize == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (const auto err = resolveKey(key, ref); err != VELK_ERROR_SUCCESS) return err;
  if ((ref.access & VELK_KEY_QUERY_VALUE) == 0) return VELK_ERROR_ACCESS_DENIED;
  NameComponent found;
  if (const auto err = mergedNameAt(key, ref, NameKind::Values, index, found);
      err != VELK_ERROR_SUCCESS) {
    return err;
  }
  StoredValue value;
  // The value is read again by its folded name to get its type and data. In HKCR this finds the
  // first hive that holds it, and the name copied out is the spelling stored there.
  if (const auto err = readMergedValue(ref, found.folded, value);
      err != VELK_ERROR_SUCCESS) {
    return err;
  }
  // Name and data are copied independently, and type is set in any case. A short name buffer's
  // MORE_DATA takes precedence over the data's result.
  const auto nameErr = copyName(value.name, name, nameSize);
  if (type != nullptr) *type = value.type;
  const auto dataErr = copyData(value.data, data, dataSize);
  return nameErr != VELK_ERROR_SUCCESS ? nameErr : dataErr;
}

}  // namespace

}  // namespace velk::reg

using namespace velk::reg;

extern "C" {

// Each exported function runs its internal counterpart through guarded, so callers only ever
// receive a code.
VELK_API int32_t velk_reg_create_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                     VELK_HKEY* result) {
  return guarded([&] { return createKey(parent, subkey, access, result); });
}

VELK_API int32_t velk_reg_open_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                   VELK_HKEY* result) {
  return guarded([&] { return openKey(parent, subkey, access, result); });
}

VELK_API int32_t velk_reg_close_key(VELK_HKEY key) {
  return guarded([&] { return closeHandle(key); });
}

VELK_API int32_t velk_reg_query_value(VELK_HKEY key, const char* name, uint32_t* type,
                                      uint8_t* data, uint32_t* size) {
  return guarded([&] { return queryValue(key, name, type, data, size); });
}

VELK_API int32_t velk_reg_set_value(VELK_HKEY key, const char* name, uint32_t type,
                                    const uint8_t* data, uint32_t size) {
  return guarded([&] { return setValue(key, name, type, data, size); });
}

VELK_API int32_t velk_reg_delete_value(VELK_HKEY key, const char* name) {
  return guarded([&] { return deleteValue(key, name); });
}

// delete_key removes only a key without subkeys, while delete_tree below removes the whole tree.
VELK_API int32_t velk_reg_delete_key(VELK_HKEY parent, const char* subkey) {
  return guarded([&] { return deleteKey(parent, subkey, false); });
}

VELK_API int32_t velk_reg_delete_tree(VELK_HKEY parent, const char* subkey) {
  return guarded([&] { return deleteKey(parent, subkey, true); });
}

VELK_API int32_t velk_reg_enum_key(VELK_HKEY key, uint32_t index, char* name,
                                   uint32_t* nameSize) {
  return guarded([&] { return enumKey(key, index, name, nameSize); });
}

VELK_API int32_t velk_reg_enum_value(VELK_HKEY key, uint32_t index, char* name,
                                     uint32_t* nameSize, uint32_t* type, uint8_t* data,
                                     uint32_t* dataSize) {
  return guarded([&] { return enumValue(key, index, name, nameSize, type, data, dataSize); });
}

}  // extern "C"
