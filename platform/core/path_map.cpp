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

// The path after the drive, normalised: its components (split at either
// separator, however many) without "." ones, which name the folder they are
// in, and whether it ends in a separator. Nothing when a component is "..",
// so that a mapped path can never leave the root (a ".." taken away here
// would not match the file system's own across a link).
struct Normalised {
  std::vector<std::string_view> parts;
  bool trailing = false;
};

std::optional<Normalised> normalised(std::string_view rest) {
  Normalised out;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.parts.push_back(part);
    start = end + 1;
  }
  out.trailing = !rest.empty() && isSeparator(rest.back());
  return out;
}

// "<base>/a/b" of the parts from `first` on, ending in a slash where the
// path ends in a separator.
std::string joined(std::string base, const Normalised& path, size_t first) {
  for (size_t i = first; i < path.parts.size(); ++i) {
    base += '/';
    base += path.parts[i];
  }
  if (path.trailing) base += '/';
  return base;
}

// "X:\rest" or "X:/rest" -> "<root>/x/rest", normalised (above); nothing
// for other paths. "C:\Users\<the caller's name>\rest" -> "<the caller's
// profile>/rest"; any other path in "C:\Users" is refused: it is no
// account's but the caller's to write. Both are told from the normalised
// path, in any letter case, so that no spelling of another account's
// profile passes. error: the last error of a refusal.
std::optional<std::string> mapDrivePath(std::string_view path, uint32_t& error) {
  error = VELK_ERROR_INVALID_PARAMETER;
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      !isSeparator(path[2])) {
    return std::nullopt;
  }
  const std::optional<Normalised> rest = normalised(path.substr(2));
  if (!rest) return std::nullopt;
  const std::vector<std::string_view>& parts = rest->parts;
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  if (drive == 'c' && !parts.empty() && equalsIgnoringCase(parts[0], "Users")) {
    error = VELK_ERROR_ACCESS_DENIED;
    const uid_t uid = geteuid();
    if (parts.size() < 2 || !equalsIgnoringCase(parts[1], velk::accountName(uid))) return std::nullopt;
    std::string profile;
    if (const int err = velk::userProfileFolder(uid, profile); err != 0) {
      if (err == ENOENT || err == ENOTDIR) {
        error = VELK_ERROR_PATH_NOT_FOUND;
      } else if (err != EACCES && err != EPERM) {
        error = velk_win32_error_from_errno(err);
      }
      return std::nullopt;
    }
    return joined(std::move(profile), *rest, 2);
  }
  return joined(velk::driveFolder(drive), *rest, 0);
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
