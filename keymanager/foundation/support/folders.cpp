/*
 * Turns the key manager's Windows-style folder names into local paths and creates folders on disk.
 * LocalFolderPath converts a name to the ANSI code page and keeps one that starts with "/". Any
 * other name has its "/" turned into "\" and is handed to velk_map_path. MakeSureFolderExists then
 * makes each parent of the local path and the folder itself.
 */
#include "foundation/support/folders.h"

#include "foundation/support/code_page.h"
#include "velk/platform.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace tessmoor {
namespace {

// The account's name as the platform names its profile.
std::string UserName() {
  char name[LOGIN_NAME_MAX + 1];
  const size_t n = velk_user_name(name, sizeof name);
  // A count of sizeof name or more is not taken as a name, and the result is then empty.
  return n < sizeof name ? std::string(name, n) : std::string();
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::u16string GetUserAppDataFolder() {
  const std::optional<std::u16string> user = CodePageToWide(UserName(), CodePage::Ansi);
  return u"C:\\Users\\" + user.value_or(u"user") + u"\\AppData\\Roaming";
}

std::optional<std::string> LocalFolderPath(std::u16string_view folder) {
  std::optional<std::string> narrow = WideToCodePage(folder, CodePage::Ansi);
  if (!narrow || narrow->empty()) return std::nullopt;
  if ((*narrow)[0] == '/') return narrow;
  for (char& c : *narrow) {
    if (c == '/') c = '\\';
  }
  // The first try gives the mapper the path's length plus 4096 bytes. A count at or above the
  // buffer size is taken as the length needed, and one retry is made with n + 1 bytes; zero, or a
  // count still too large, gives no path.
  std::string mapped(narrow->size() + 4096, '\0');
  size_t n = velk_map_path(narrow->c_str(), mapped.data(), mapped.size());
  if (n >= mapped.size()) {
    mapped.assign(n + 1, '\0');
    n = velk_map_path(narrow->c_str(), mapped.data(), mapped.size());
  }
  if (n == 0 || n >= mapped.size()) return std::nullopt;
  // Trailing slashes are then dropped, but a lone "/" is kept.
  mapped.resize(n);
  while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
  return mapped;
}

bool MakeSureFolderExists(const std::string& localPath, unsigned mode) {
  if (localPath.empty()) return false;
  // Parents are made from the shallowest down, and the search starts at 1 so that a leading "/"
  // gives no empty prefix: for "/a/b/c" it tries "/a", then "/a/b". A parent that already exists
  // is passed over.
  for (size_t pos = localPath.find('/', 1); pos != std::string::npos; pos = localPath.find('/', pos + 1)) {
    const std::string parent = localPath.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(localPath.c_str(), static_cast<mode_t>(mode)) == 0) {
    // The umask may have taken bits away; set exactly what was asked.
    chmod(localPath.c_str(), static_cast<mode_t>(mode));
    return true;
  }
  // An existing entry counts only when it is a folder; a file of that name fails.
  return errno == EEXIST && IsFolder(localPath);
}

}  // namespace tessmoor
