/*
 * Resolves a handle's KeyRef to the hive rows that hold it, and reads across those hives. locate
 * turns a ref plus a relative path into a Location inside one hive. readViews gives the hives that
 * reads search, in order, and writeView gives the one that takes writes. readMergedValue stops at
 * the first hive that has the value. mergedNameAt merges the names of every read hive and
 * continues sequential enumeration from the per-handle EnumCursor, which it checks against each
 * hive's ChangeStamp.
 */
#include "key_lookup.h"

#include <unistd.h>

#include <iterator>
#include <map>

namespace velk::reg {

namespace {

// Parsed once, on first use; the literal's components are short, so parseKeyPath does not reject
// it.
const KeyPath& classesKey() {
  static const KeyPath path = [] {
    KeyPath p;
    parseKeyPath("SOFTWARE\\Classes", p);
    return p;
  }();
  return path;
}

Hive& hiveOf(View view) { return view == View::Machine ? Hive::machine() : Hive::user(); }

}  // namespace

// For HKLM and HKCU refs the view argument is ignored and rel is taken from the handle's own row.
// For HKCR the lookup starts at the hive root with generation 0, using SOFTWARE\Classes, the
// handle's path and rel joined.
Location locate(const KeyRef& ref, View view, const KeyPath& rel) {
  if (ref.view != View::Classes) return {ref.view, &hiveOf(ref.view), ref.generation, ref.id, rel};
  return {view, &hiveOf(view), 0, kRootKeyId,
          joinPaths(joinPaths(classesKey(), ref.classesPath), rel)};
}

std::vector<View> readViews(const KeyRef& ref) {
  if (ref.view != View::Classes) return {ref.view};
  return {View::User, View::Machine};
}

View writeView(const KeyRef& ref) {
  if (ref.view != View::Classes) return ref.view;
  // Effective root writes HKCR changes to the machine hive; any other user writes to their own
  // hive.
  return geteuid() == 0 ? View::Machine : View::User;
}

std::int32_t readMergedValue(const KeyRef& ref, std::string_view folded, StoredValue& out) {
  std::int32_t result = VELK_ERROR_FILE_NOT_FOUND;
  for (const View view : readViews(ref)) {
    Location at = locate(ref, view, {});
    result = at.hive->run(Transaction::Kind::Read, at.generation, [&](sqlite3* db) -> std::int32_t {
      std::int64_t id = 0;
      if (const auto err = findPath(db, at.from, at.path, id); err != VELK_ERROR_SUCCESS) {
        return err;
      }
      return readValue(db, id, folded, out);
    });
    // Any result other than a missing key or value ends the search, whether it is success or
    // another error such as VELK_ERROR_KEY_DELETED. A missing one falls through to the next hive.
    if (result != VELK_ERROR_FILE_NOT_FOUND) return result;
  }
  return result;
}

std::int32_t mergedNameAt(VELK_HKEY handle, const KeyRef& ref, NameKind kind, std::uint32_t index,
                          NameComponent& out) {
  const auto views = readViews(ref);
  EnumCursor cursor;
  // A cursor serves only a repeat of its own index or the next index, and only when it was taken
  // over the same number of hives.
  bool fromCursor = cursorOf(handle, kind, cursor) && cursor.stamps.size() == views.size() &&
                    (index == cursor.index || index == cursor.index + 1);
  // At most two passes: one from the cursor, and one from the start when a
  // hive changed since the cursor was taken.
  for (;;) {
    // Candidates by folded name, in the first hive's spelling: from the
    // cursor or by offset, the next name of each hive; HKCR without a cursor
    // merges all names of both hives.
    std::map<std::string, std::string> merged;
    std::vector<ChangeStamp> stamps;
    bool stale = false;
    for (size_t i = 0; i < views.size() && !stale; ++i) {
      Location at = locate(ref, views[i], {});
      ChangeStamp stamp;
      const auto err = at.hive->run(Transaction::Kind::Read, at.generation, [&](sqlite3* db) -> std::int32_t {
        std::int64_t id = 0;
        const auto found = findPath(db, at.from, at.path, id);
        if (const auto e = changeStamp(db, stamp); e != VELK_ERROR_SUCCESS) return e;
        // A commit or an own write in any hive since the cursor may have shifted the names, so
        // this pass is dropped and redone by index. The second pass runs without a cursor and
        // cannot go stale.
        if (fromCursor && !(stamp == cursor.stamps[i])) {
          stale = true;
          return VELK_ERROR_SUCCESS;
        }
        if (found != VELK_ERROR_SUCCESS) return found;
        if (fromCursor && index == cursor.index) return VELK_ERROR_SUCCESS;
        if (!fromCursor && views.size() > 1) {
          std::vector<NameComponent> names;
          const auto e = allNames(db, id, kind, names);
          // emplace keeps the first entry, so for a name found in both hives the user hive's
          // spelling wins, because that hive is read first.
          for (auto& n : names) merged.emplace(std::move(n.folded), std::move(n.name));
          return e;
        }
        NameComponent name;
        bool any = false;
        const auto e = fromCursor ? nameAfter(db, id, kind, cursor.at.folded, name, any)
                                  : nameAt(db, id, kind, index, name, any);
        if (any) merged.emplace(std::move(name.folded), std::move(name.name));
        return e;
      });
      // An HKCR key may be missing from either hive.
      if (err != VELK_ERROR_SUCCESS && !(err == VELK_ERROR_FILE_NOT_FOUND && views.size() > 1)) {
        return err;
      }
      stamps.push_back(stamp);
    }
    if (stale) {
      fromCursor = false;
      continue;
    }
    if (fromCursor && index == cursor.index) {
      out = cursor.at;
      return VELK_ERROR_SUCCESS;
    }
    // From a cursor, merged holds at most the next name of each hive, and the smallest folded name
    // among them is the next one overall. Example: user {a, c}, machine {b, c}, cursor at b: both
    // hives offer c, and the user's spelling is returned.
    auto it = merged.begin();
    if (!fromCursor && views.size() > 1) {
      if (index >= merged.size()) return VELK_ERROR_NO_MORE_ITEMS;
      std::advance(it, index);
    }
    if (it == merged.end()) return VELK_ERROR_NO_MORE_ITEMS;
    out = {it->second, it->first};
    keepCursor(handle, kind, EnumCursor{index, out, std::move(stamps)});
    return VELK_ERROR_SUCCESS;
  }
}

}  // namespace velk::reg
