/*
 * Folds names to their lookup form, and splits and joins backslash-separated key paths. Each
 * component keeps the given spelling beside the folded one.
 */
#include "key_name.h"

namespace velk::reg {

std::string foldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Example: "SOFTWARE" folds to "software"; bytes outside A to Z, including the bytes of
    // multi-byte UTF-8 characters, pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string KeyPath::text() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '\\';
    out += c.name;
  }
  return out;
}

bool parseKeyPath(const char* path, KeyPath& out) {
  out.components.clear();
  if (path == nullptr) return true;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    const std::string_view part = rest.substr(0, sep);
    // On failure, out keeps the components parsed before the long one.
    if (part.size() > kMaxKeyNameLength) return false;
    if (!part.empty()) out.components.push_back({std::string(part), foldName(part)});
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return true;
}

KeyPath joinPaths(const KeyPath& head, const KeyPath& tail) {
  KeyPath out = head;
  out.components.insert(out.components.end(), tail.components.begin(), tail.components.end());
  return out;
}

}  // namespace velk::reg
