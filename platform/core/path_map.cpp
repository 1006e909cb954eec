// Fixed Windows drive paths mapped into the system root; the profiles in
// "C:\Users" map into each account's own profile folder.
#include "path_map.h"

#include "system_root.h"
#include "user_folders.h"
#include "user_profile.h"

#include "velk/errors.h"
#include "velk/platform.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Component {
  std::string_view text;
  size_t end;  // where it ends in the path after the drive
};

// The non-empty components of "\rest", in order.
std::vector<Component> componentsOf(std::string_view rest) {
  std::vector<Component> parts;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    if (end > start) parts.push_back({rest.substr(start, end - start), end});
    start = end + 1;
  }
  return parts;
}

std::string slashed(std::string_view rest) {
  std::string out(rest);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// "X:\rest" or "X:/rest" -> "<root>/x/rest" with every backslash turned into
// a slash; nothing for other paths or for a ".." component, so that a mapped
// path can never leave the root. "C:\Users\<the caller's name>\rest" ->
// "<the caller's profile>/rest"; any other path in "C:\Users" is refused:
// it is no account's but the caller's to write. error: the last error of a
// refusal.
std::optional<std::string> mapDrivePath(std::string_view path, uint32_t& error) {
  error = VELK_ERROR_INVALID_PARAMETER;
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      !isSeparator(path[2])) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(2);
  const std::vector<Component> parts = componentsOf(rest);
  for (const Component& part : parts) {
    if (part.text == "..") return std::nullopt;
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  if (drive == 'c' && !parts.empty() && equalsIgnoringCase(parts[0].text, "Users")) {
    error = VELK_ERROR_ACCESS_DENIED;
    const uid_t uid = geteuid();
    if (parts.size() < 2 || !equalsIgnoringCase(parts[1].text, velk::accountName(uid))) return std::nullopt;
    std::string profile;
    if (const int err = velk::userProfileFolder(uid, profile); err != 0) {
      if (err == ENOENT || err == ENOTDIR) {
        error = VELK_ERROR_PATH_NOT_FOUND;
      } else if (err != EACCES && err != EPERM) {
        error = velk_win32_error_from_errno(err);
      }
      return std::nullopt;
    }
    return profile + slashed(rest.substr(parts[1].end));
  }
  return velk::driveFolder(drive) + slashed(rest);
}

}  // namespace

namespace velk {

std::string driveFolder(char letter) {
  std::string root(systemRoot());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  root += '/';
  root += letter;
  return root;
}

}  // namespace velk

extern "C" VELK_API size_t velk_map_path(const char* windows_path, char* out, size_t cap) {
  if (windows_path == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t error = 0;
  std::optional<std::string> mapped = mapDrivePath(windows_path, error);
  if (!mapped) {
    velk_set_last_error(error);
    return 0;
  }
  if (out == nullptr || mapped->size() >= cap) {
    velk_set_last_error(VELK_ERROR_INSUFFICIENT_BUFFER);
    return mapped->size();
  }
  std::memcpy(out, mapped->c_str(), mapped->size() + 1);
  return mapped->size();
}
