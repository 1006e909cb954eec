#include "key_lookup.h"

#include <unistd.h>

#include <map>

namespace velk::reg {

namespace {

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
    if (result != VELK_ERROR_FILE_NOT_FOUND) return result;
  }
  return result;
}

std::int32_t mergedNames(const KeyRef& ref, NameKind kind, std::vector<NameComponent>& out) {
  const auto views = readViews(ref);
  std::map<std::string, std::string> byFolded;
  for (const View view : views) {
    Location at = locate(ref, view, {});
    std::vector<NameComponent> names;
    const auto err = at.hive->run(Transaction::Kind::Read, at.generation, [&](sqlite3* db) -> std::int32_t {
      std::int64_t id = 0;
      if (const auto e = findPath(db, at.from, at.path, id); e != VELK_ERROR_SUCCESS) return e;
      return kind == NameKind::Subkeys ? subkeyNames(db, id, names) : valueNames(db, id, names);
    });
    // An HKCR key may be missing from either hive.
    if (err == VELK_ERROR_FILE_NOT_FOUND && views.size() > 1) continue;
    if (err != VELK_ERROR_SUCCESS) return err;
    for (auto& n : names) byFolded.emplace(std::move(n.folded), std::move(n.name));
  }
  out.clear();
  for (auto& [folded, name] : byFolded) out.push_back({name, folded});
  return VELK_ERROR_SUCCESS;
}

}  // namespace velk::reg
