/*
 * Wrappers that take the key manager's UTF-16 folder paths, turn them into local paths with
 * LocalFolderPath, and hand the work to the folder, removal and trash helpers. Their errno-style
 * results are mapped to Win32 codes.
 */
#include "foundation/archive/folder_functions.h"

#include "foundation/archive/tree_removal.h"
#include "foundation/support/folders.h"
#include "velk/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace tessmoor {

bool MakeSureDirectoryExists(std::u16string_view folder) {
  const std::optional<std::string> local = LocalFolderPath(folder);
  return local && MakeSureFolderExists(*local, 0755);
}

void SlashToBackslash(char16_t* text) {
  if (text == nullptr) return;
  for (; *text != u'\0'; ++text) {
    if (*text == u'/') *text = u'\\';
  }
}

KeyManagerResult DeleteDirectory(std::u16string_view folder, bool permanent) {
  if (folder.empty()) return KMR_BAD_ARGUMENT;
  const std::optional<std::string> local = LocalFolderPath(folder);
  if (!local) return VELK_ERROR_PATH_NOT_FOUND;
  struct stat st {};
  // lstat, not stat, so a missing path fails here with its errno code and a link counts as itself
  // rather than its target.
  if (lstat(local->c_str(), &st) != 0) return velk_win32_error_from_errno(errno);
  return velk_win32_error_from_errno(permanent ? RemoveTree(*local) : MoveToTrash(*local));
}

// ReverseBytes is the envelope code's one (crypto), so that a program that
// links both libraries has a single definition.

}  // namespace tessmoor
