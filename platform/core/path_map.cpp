// Fixed Windows drive paths mapped into the system root.
#include "system_root.h"

#include "velk/platform.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "X:\rest" or "X:/rest" -> "<root>/x/rest" with every backslash turned into
// a slash; nothing for other paths or for a ".." component, so that a mapped
// path can never leave the root.
std::optional<std::string> mapDrivePath(std::string_view path) {
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      !isSeparator(path[2])) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(2);
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    if (rest.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }

  std::string root(velk::systemRoot());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();

  std::string out = root;
  out += '/';
  out += static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

}  // namespace

extern "C" VELK_API size_t velk_map_path(const char* windows_path, char* out, size_t cap) {
  if (windows_path == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::string> mapped = mapDrivePath(windows_path);
  if (!mapped) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (out == nullptr || mapped->size() >= cap) {
    velk_set_last_error(VELK_ERROR_INSUFFICIENT_BUFFER);
    return mapped->size();
  }
  std::memcpy(out, mapped->c_str(), mapped->size() + 1);
  return mapped->size();
}
