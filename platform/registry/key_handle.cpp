/*
 * Keeps every opened registry key handle in one process-wide table keyed by its own address, so a
 * handle is used only after it is found there. openHandle stores a record holding the key's
 * reference and returns the record's address as the handle. resolveKey, cursorOf and keepCursor
 * look the handle up under the table's mutex and copy data out or in, and closeHandle erases and
 * frees the record. The three predefined root handles never enter the table: resolveKey turns each
 * into a bare reference of its view, and closeHandle accepts them without effect.
 */
#include "key_handle.h"

#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>

// The record behind an opened VELK_HKEY.
struct velk_hkey {
  velk::reg::KeyRef ref;
  // Subkeys' and values' enumeration cursors, by NameKind.
  std::optional<velk::reg::EnumCursor> cursors[2];
};

namespace velk::reg {

namespace {

// Every open handle, so that a closed or foreign pointer is refused instead
// of being followed.
struct HandleTable {
  // Held for each whole lookup, so a record cannot be freed by closeHandle while it is being read
  // or written.
  std::mutex mutex;
  // Owns each record; the key is the same pointer given out as the handle, so erasing an entry
  // also frees its record.
  std::unordered_map<velk_hkey*, std::unique_ptr<velk_hkey>> open;
};

HandleTable& table() {
  static HandleTable t;
  return t;
}

}  // namespace

std::int32_t resolveKey(VELK_HKEY key, KeyRef& out) {
  if (key == VELK_HKEY_LOCAL_MACHINE || key == VELK_HKEY_CURRENT_USER ||
      key == VELK_HKEY_CLASSES_ROOT) {
    // Starts from a default reference so nothing remains from out's earlier contents except the
    // view set next.
    out = KeyRef{};
    out.view = key == VELK_HKEY_LOCAL_MACHINE ? View::Machine
               : key == VELK_HKEY_CURRENT_USER ? View::User
                                               : View::Classes;
    return VELK_ERROR_SUCCESS;
  }
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.open.find(key);
  // A closed handle or a pointer never given out by openHandle is not in the table.
  if (it == t.open.end()) return VELK_ERROR_INVALID_HANDLE;
  out = it->second->ref;
  return VELK_ERROR_SUCCESS;
}

// Copies the stored cursor of that kind out. It returns false when the handle is not open or no
// cursor of that kind has been kept on it.
bool cursorOf(VELK_HKEY key, NameKind kind, EnumCursor& out) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.open.find(key);
  if (it == t.open.end()) return false;
  const auto& cursor = it->second->cursors[static_cast<int>(kind)];
  if (!cursor) return false;
  out = *cursor;
  return true;
}

void keepCursor(VELK_HKEY key, NameKind kind, EnumCursor cursor) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.open.find(key);
  // A cursor for a handle that has been closed meanwhile is dropped without an error.
  if (it != t.open.end()) it->second->cursors[static_cast<int>(kind)] = std::move(cursor);
}

VELK_HKEY openHandle(KeyRef ref) {
  // The record is built before the lock is taken, with both cursors empty; only the insertion
  // needs the lock.
  auto record = std::make_unique<velk_hkey>(velk_hkey{std::move(ref), {}});
  VELK_HKEY handle = record.get();
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.open.emplace(handle, std::move(record));
  return handle;
}

std::int32_t closeHandle(VELK_HKEY key) {
  if (key == VELK_HKEY_LOCAL_MACHINE || key == VELK_HKEY_CURRENT_USER ||
      key == VELK_HKEY_CLASSES_ROOT) {
    return VELK_ERROR_SUCCESS;
  }
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // A second close of the same handle finds nothing to erase and gives VELK_ERROR_INVALID_HANDLE.
  return t.open.erase(key) == 1 ? VELK_ERROR_SUCCESS : VELK_ERROR_INVALID_HANDLE;
}

}  // namespace velk::reg
