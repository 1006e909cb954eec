// The XDG autostart entry that starts the key manager at every logon: the
// Linux form of the machine-wide Run value.
#ifndef VELK_TOOLS_CONFIG_SETTINGS_DESKTOP_ENTRY_H
#define VELK_TOOLS_CONFIG_SETTINGS_DESKTOP_ENTRY_H

#include <filesystem>
#include <string>
#include <string_view>

namespace quillset {

// The autostart folder of the first entry of $XDG_CONFIG_DIRS (default
// /etc/xdg), where an entry applies to every user.
std::filesystem::path autostartFolder();
inline constexpr const char* kEntryFileName = "tessmoor.desktop";

// The Exec value for one program path: quoted, with the characters the
// desktop-entry rules reserve escaped, so a path with blanks stays one
// argument.
std::string execValue(std::string_view program);
// The whole entry for the program.
std::string entryText(std::string_view program);

// Writes the file under a temporary name in the same folder and renames it,
// mode 0644, creating the folder when missing. 0 or an errno value.
int writeEntry(const std::filesystem::path& file, std::string_view text);

}  // namespace quillset

#endif
