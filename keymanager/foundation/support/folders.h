// Where the key manager's fixed Windows folders live on Linux. Every
// Windows path maps into the system root ($VELK_ROOT, else /var/lib/velk):
// drive C: becomes $VELK_ROOT/c. The user's application data is
// "C:\Users\<user>\AppData\Roaming" of the Linux user, which the platform
// maps into the account's own profile folder ("velk/profile" in its data
// folder; velk_map_path).
#ifndef TESSMOOR_FOUNDATION_SUPPORT_FOLDERS_H
#define TESSMOOR_FOUNDATION_SUPPORT_FOLDERS_H

#include <optional>
#include <string>
#include <string_view>

namespace tessmoor {

// The user's application-data folder in Windows form.
std::u16string GetUserAppDataFolder();

// A folder as the key manager names it, as a local path: a drive path
// ("C:\Logs" or "C:/Logs") maps into the system root, a path that begins
// with "/" is a Linux path and is kept; anything else is not a folder.
std::optional<std::string> LocalFolderPath(std::u16string_view folder);

// Creates the folder and every missing parent; parents with mode 0755, the
// folder itself, when it has to be made, with the given mode. True when the
// folder exists afterwards.
bool MakeSureFolderExists(const std::string& localPath, unsigned mode);

}  // namespace tessmoor

#endif
