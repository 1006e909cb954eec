/*
 * Stores one hive as two SQLite tables. The keys table is a tree of rows linked by parent, with a
 * unique (parent, name_folded) index; the values table is keyed by (key_id, name_folded). Every
 * lookup matches folded names, while rows keep the given spelling for display. Each function
 * prepares its statements, binds ids and names, steps, and maps the SQLite result to a Win32 code
 * through fromSqlite, so callers see codes such as FILE_NOT_FOUND or KEY_DELETED instead of raw
 * results. Enumeration by index and enumeration by name both use ORDER BY name_folded, so they
 * agree on one order.
 */
#include "key_store.h"

#include "sqlite_handle.h"
#include "velk/registry.h"

namespace velk::reg {

namespace {

// The script runs unchanged on every open, because IF NOT EXISTS and INSERT OR IGNORE leave an
// existing hive as it is. The root is row 1 with a NULL parent, so no parent = ?1 query ever lists
// it as a child. The unique index rejects two siblings whose names differ only in case.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // ids never reused: stale handles stay stale
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name_folded);"
    "CREATE TABLE IF NOT EXISTS \"values\"("
    " key_id INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key_id, name_folded)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name, name_folded) VALUES(1, NULL, '', '');";

// The key and every key below it.
constexpr const char* kSubtree =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";

// Maps a finished step to success; any other code goes through fromSqlite.
std::int32_t done(int rc) { return rc == SQLITE_DONE ? VELK_ERROR_SUCCESS : fromSqlite(rc); }

// The names of a key's subkeys or values; ?1 is the key.
const char* namesOf(NameKind kind) {
  // Both queries yield name and name_folded as columns 0 and 1, so firstName and names read either
  // kind alike. Callers append ORDER BY or further conditions.
  return kind == NameKind::Subkeys ? "SELECT name, name_folded FROM keys WHERE parent = ?1"
                                   : "SELECT name, name_folded FROM \"values\" WHERE key_id = ?1";
}

// found is true only when a row comes back; running out of rows is success with found false.
std::int32_t firstName(Statement& st, NameComponent& out, bool& found) {
  const int rc = st.step();
  found = rc == SQLITE_ROW;
  if (!found) return done(rc);
  out = {st.columnText(0), st.columnText(1)};
  return VELK_ERROR_SUCCESS;
}

// On a failing step, out holds the rows read before it.
std::int32_t names(sqlite3* db, const std::string& sql, std::int64_t key,
                   std::vector<NameComponent>& out) {
  out.clear();
  Statement st(db, sql);
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.columnText(0), st.columnText(1)});
  return done(rc);
}

std::int32_t findChild(Statement& st, std::int64_t parent, const NameComponent& name,
                       std::int64_t& id) {
  // Resetting before rebinding lets one prepared statement serve every component of a path. id is
  // written only on a match, so callers can pass the current parent as both input and output.
  st.reset();
  st.bind(1, parent);
  st.bind(2, name.folded);
  const int rc = st.step();
  if (rc == SQLITE_ROW) {
    id = st.columnInt(0);
    return VELK_ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? VELK_ERROR_FILE_NOT_FOUND : fromSqlite(rc);
}

constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND name_folded = ?2";

}  // namespace

std::int32_t fromSqlite(int rc) {
  // The mask reduces an extended result code to its primary code, so any extended SQLITE_READONLY
  // variant still maps to VELK_ERROR_ACCESS_DENIED.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return VELK_ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return VELK_ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return VELK_ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return VELK_ERROR_BADDB;
    default:
      return VELK_ERROR_REGISTRY_IO_FAILED;
  }
}

std::int32_t createSchema(sqlite3* db) {
  // Unlike the other functions here, this one opens its own write transaction around the whole
  // schema script.
  Transaction tx(db, Transaction::Kind::Write);
  if (tx.begun() != SQLITE_OK) return fromSqlite(tx.begun());
  const int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fromSqlite(rc);
  return fromSqlite(tx.commit());
}

std::int32_t keyExists(sqlite3* db, std::int64_t key) {
  Statement st(db, "SELECT 1 FROM keys WHERE id = ?1");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return VELK_ERROR_SUCCESS;
  // A missing row means the start key itself was removed. It is reported as VELK_ERROR_KEY_DELETED
  // to tell it apart from a missing path component.
  return rc == SQLITE_DONE ? VELK_ERROR_KEY_DELETED : fromSqlite(rc);
}

std::int32_t findPath(sqlite3* db, std::int64_t from, const KeyPath& path, std::int64_t& id) {
  // The start key is checked first, so a stale start row gives KEY_DELETED even for an empty path,
  // which otherwise returns from unchanged.
  if (const auto err = keyExists(db, from); err != VELK_ERROR_SUCCESS) return err;
  Statement st(db, kFindChild);
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  std::int64_t at = from;
  for (const auto& component : path.components) {
    if (const auto err = findChild(st, at, component, at); err != VELK_ERROR_SUCCESS) return err;
  }
  id = at;
  return VELK_ERROR_SUCCESS;
}

std::int32_t createPath(sqlite3* db, std::int64_t from, const KeyPath& path, std::int64_t& id) {
  if (const auto err = keyExists(db, from); err != VELK_ERROR_SUCCESS) return err;
  Statement find(db, kFindChild);
  Statement insert(db, "INSERT INTO keys(parent, name, name_folded) VALUES(?1, ?2, ?3)");
  if (find.prepared() != SQLITE_OK) return fromSqlite(find.prepared());
  if (insert.prepared() != SQLITE_OK) return fromSqlite(insert.prepared());
  std::int64_t at = from;
  for (const auto& component : path.components) {
    // An existing component is walked into; only a missing one is inserted, and every later
    // component is then missing too. Example: with A present, the path A\B\C finds A, then inserts
    // B and C below it.
    const auto err = findChild(find, at, component, at);
    if (err == VELK_ERROR_SUCCESS) continue;
    if (err != VELK_ERROR_FILE_NOT_FOUND) return err;
    insert.reset();
    insert.bind(1, at);
    insert.bind(2, component.name);
    insert.bind(3, component.folded);
    const int rc = insert.step();
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    // The new row's id becomes the parent of the next component.
    at = sqlite3_last_insert_rowid(db);
  }
  id = at;
  return VELK_ERROR_SUCCESS;
}

std::int32_t allNames(sqlite3* db, std::int64_t key, NameKind kind, std::vector<NameComponent>& out) {
  return names(db, std::string(namesOf(kind)) + " ORDER BY name_folded", key, out);
}

std::int32_t nameAt(sqlite3* db, std::int64_t key, NameKind kind, std::uint32_t index,
                    NameComponent& out, bool& found) {
  // OFFSET skips the first index names in folded order, so the row returned is the one at index.
  // Past the end no row comes back and found is false.
  Statement st(db, std::string(namesOf(kind)) + " ORDER BY name_folded LIMIT 1 OFFSET ?2");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  // Widened so that every uint32 index binds as a non-negative integer.
  st.bind(2, static_cast<std::int64_t>(index));
  return firstName(st, out, found);
}

std::int32_t nameAfter(sqlite3* db, std::int64_t key, NameKind kind, std::string_view folded,
                       NameComponent& out, bool& found) {
  // The comparison is strictly greater, so the given name itself is skipped. Because it compares
  // by value, it also works when that name has since been removed.
  Statement st(db, std::string(namesOf(kind)) +
                       " AND name_folded > ?2 ORDER BY name_folded LIMIT 1");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  st.bind(2, folded);
  return firstName(st, out, found);
}

// data_version changes when other connections commit, but not for this connection's own writes. So
// the total rows changed through this connection is recorded as well, and a difference in either
// part makes two stamps unequal.
std::int32_t changeStamp(sqlite3* db, ChangeStamp& out) {
  Statement st(db, "PRAGMA data_version");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  const int rc = st.step();
  if (rc != SQLITE_ROW) return fromSqlite(rc);
  out.dataVersion = st.columnInt(0);
  out.ownChanges = sqlite3_total_changes64(db);
  return VELK_ERROR_SUCCESS;
}

std::int32_t hasSubkeys(sqlite3* db, std::int64_t key, bool& any) {
  // LIMIT 1 is enough, since one child answers the question.
  Statement st(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  const int rc = st.step();
  any = rc == SQLITE_ROW;
  return rc == SQLITE_ROW ? VELK_ERROR_SUCCESS : done(rc);
}

std::int32_t readValue(sqlite3* db, std::int64_t key, std::string_view folded,
                       StoredValue& out) {
  Statement st(db,
               "SELECT name, type, data FROM \"values\" WHERE key_id = ?1 AND name_folded = ?2");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  st.bind(2, folded);
  const int rc = st.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? VELK_ERROR_FILE_NOT_FOUND : fromSqlite(rc);
  // The stored spelling is returned, not the folded name the caller looked up.
  out.name = st.columnText(0);
  out.type = static_cast<std::uint32_t>(st.columnInt(1));
  const auto data = st.columnBlob(2);
  out.data.assign(data.begin(), data.end());
  return VELK_ERROR_SUCCESS;
}

std::int32_t writeValue(sqlite3* db, std::int64_t key, std::string_view name, std::uint32_t type,
                        std::span<const std::uint8_t> data) {
  // The primary key is (key_id, name_folded), so OR REPLACE overwrites a value whose name differs
  // only in case, storing the new spelling, type and data.
  Statement st(db,
               "INSERT OR REPLACE INTO \"values\"(key_id, name, name_folded, type, data)"
               " VALUES(?1, ?2, ?3, ?4, ?5)");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  st.bind(2, name);
  // This function takes the given name and folds it itself; the lookups here take the folded form
  // instead.
  st.bind(3, foldName(name));
  st.bind(4, static_cast<std::int64_t>(type));
  st.bindBlob(5, data);
  return done(st.step());
}

std::int32_t removeValue(sqlite3* db, std::int64_t key, std::string_view folded) {
  Statement st(db, "DELETE FROM \"values\" WHERE key_id = ?1 AND name_folded = ?2");
  if (st.prepared() != SQLITE_OK) return fromSqlite(st.prepared());
  st.bind(1, key);
  st.bind(2, folded);
  if (const auto err = done(st.step()); err != VELK_ERROR_SUCCESS) return err;
  // sqlite3_changes counts the rows the DELETE removed; zero means the value was not there.
  return sqlite3_changes(db) > 0 ? VELK_ERROR_SUCCESS : VELK_ERROR_FILE_NOT_FOUND;
}

// Values are deleted first, while the key rows still exist for the recursive walk to find. If the
// keys went first, the second walk would find nothing below the key, and the values of the removed
// keys would stay.
std::int32_t removeTree(sqlite3* db, std::int64_t key, bool withKey) {
  // The key's own values go in both cases: without the key itself this
  // empties it, as RegDeleteTree without a subkey does.
  Statement values(db, std::string(kSubtree) +
                           "DELETE FROM \"values\" WHERE key_id IN (SELECT id FROM tree)");
  // ?2 OR id <> ?1 keeps the key's own row when withKey is false. Example: for key 5 with children
  // 6 and 7, removeTree(db, 5, false) deletes rows 6 and 7 and the values of 5, 6 and 7.
  Statement keys(db, std::string(kSubtree) +
                         "DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND (?2 OR id <> ?1)");
  if (values.prepared() != SQLITE_OK) return fromSqlite(values.prepared());
  if (keys.prepared() != SQLITE_OK) return fromSqlite(keys.prepared());
  values.bind(1, key);
  if (const auto err = done(values.step()); err != VELK_ERROR_SUCCESS) return err;
  keys.bind(1, key);
  keys.bind(2, static_cast<std::int64_t>(withKey ? 1 : 0));
  return done(keys.step());
}

}  // namespace velk::reg
