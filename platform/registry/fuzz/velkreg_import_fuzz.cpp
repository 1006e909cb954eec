// velkreg import files from outside. A file the parser accepts is written to
// an empty registry the way `velkreg import` writes it; the registry, listed
// in import form (what `velkreg list` prints) and imported into an empty
// registry again, gives the same keys and values.
#include "import_file.h"
#include "sqlite_arena.h"
#include "value_text.h"

#include "velk/registry.h"
#include "private_root.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using velkreg::Bytes;

struct Value {
  std::uint32_t type = 0;
  Bytes data;
  bool operator==(const Value&) const = default;
};
// Full key path ("HKLM\a\b") -> value name -> value.
using Registry = std::map<std::string, std::map<std::string, Value>>;

struct Key {
  VELK_HKEY handle = nullptr;
  ~Key() {
    if (handle != nullptr) velk_reg_close_key(handle);
  }
};

std::string nameAt(VELK_HKEY key, std::uint32_t index, bool values, std::int32_t& err) {
  std::vector<char> name(64);
  while (true) {
    auto size = static_cast<std::uint32_t>(name.size());
    err = values ? velk_reg_enum_value(key, index, name.data(), &size, nullptr, nullptr, nullptr)
                 : velk_reg_enum_key(key, index, name.data(), &size);
    if (err != VELK_ERROR_MORE_DATA) return err == VELK_ERROR_SUCCESS ? std::string(name.data(), size) : "";
    name.resize(size);
  }
}

// Everything below root\path, recursively.
void snapshot(VELK_HKEY root, const std::string& path, const std::string& shown, Registry& out) {
  Key key;
  if (velk_reg_open_key(root, path.c_str(), VELK_KEY_READ, &key.handle) != VELK_ERROR_SUCCESS) abort();
  auto& values = out[shown];
  std::int32_t err = 0;
  for (std::uint32_t i = 0;; ++i) {
    const std::string name = nameAt(key.handle, i, true, err);
    if (err == VELK_ERROR_NO_MORE_ITEMS) break;
    if (err != VELK_ERROR_SUCCESS) abort();
    Value v;
    std::uint32_t size = 0;
    if (velk_reg_query_value(key.handle, name.c_str(), &v.type, nullptr, &size) != VELK_ERROR_SUCCESS) abort();
    v.data.resize(size);
    if (velk_reg_query_value(key.handle, name.c_str(), &v.type, v.data.data(), &size) != VELK_ERROR_SUCCESS)
      abort();
    v.data.resize(size);
    values[name] = std::move(v);
  }
  std::vector<std::string> subkeys;
  for (std::uint32_t i = 0;; ++i) {
    std::string name = nameAt(key.handle, i, false, err);
    if (err == VELK_ERROR_NO_MORE_ITEMS) break;
    if (err != VELK_ERROR_SUCCESS) abort();
    subkeys.push_back(std::move(name));
  }
  for (const auto& sub : subkeys) {
    snapshot(root, path.empty() ? sub : path + "\\" + sub, shown + "\\" + sub, out);
  }
}

Registry snapshotAll() {
  Registry r;
  snapshot(VELK_HKEY_LOCAL_MACHINE, "", "HKLM", r);
  snapshot(VELK_HKEY_CURRENT_USER, "", "HKCU", r);
  return r;
}

void clear() {
  if (velk_reg_delete_tree(VELK_HKEY_LOCAL_MACHINE, "") != VELK_ERROR_SUCCESS) abort();
  if (velk_reg_delete_tree(VELK_HKEY_CURRENT_USER, "") != VELK_ERROR_SUCCESS) abort();
}

// The writes of `velkreg import`: each key created, then its values set.
bool write(const std::vector<velkreg::ImportKey>& keys) {
  for (const auto& k : keys) {
    Key key;
    if (velk_reg_create_key(k.key.root, k.key.path.c_str(), VELK_KEY_READ | VELK_KEY_WRITE, &key.handle)) {
      return false;
    }
    for (const auto& v : k.values) {
      if (velk_reg_set_value(key.handle, v.name.c_str(), v.type, v.data.data(),
                             static_cast<std::uint32_t>(v.data.size()))) {
        return false;
      }
    }
  }
  return true;
}

// The registry as an import file: one [key] line per key, its values below.
std::string listing(const Registry& r) {
  std::string out;
  for (const auto& [path, values] : r) {
    out += "[" + path + "]\n";
    for (const auto& [name, v] : values) out += velkreg::importLine(name, v.type, v.data) + "\n";
  }
  return out;
}

}  // namespace

// Every input empties the registry: always a private system root, whatever
// VELK_ROOT the caller has set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::SqliteArena::Install();
  fuzzinput::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<velkreg::ImportKey> keys;
  std::string error;
  if (!velkreg::parseImport(file, keys, error)) {
    if (error.rfind("line ", 0) != 0) abort();
    return 0;
  }
  clear();
  // The registry may refuse what the parser let through (a path it cannot
  // hold); the file is then not accepted.
  if (!write(keys)) return 0;
  const Registry first = snapshotAll();

  std::istringstream listed(listing(first));
  std::vector<velkreg::ImportKey> again;
  if (!velkreg::parseImport(listed, again, error)) {
    std::fprintf(stderr, "listing does not parse: %s\n%s", error.c_str(), listing(first).c_str());
    abort();
  }
  clear();
  if (!write(again)) {
    std::fprintf(stderr, "listing is not imported:\n%s", listing(first).c_str());
    abort();
  }
  if (snapshotAll() != first) {
    std::fprintf(stderr, "listing imports another registry:\n%s", listing(first).c_str());
    abort();
  }
  return 0;
}
