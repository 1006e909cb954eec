// "Start with the system": the HKLM Run value "Tessmoor" and the system-wide
// autostart entry, both writable only by root.
#ifndef VELK_TOOLS_CONFIG_SETTINGS_STARTUP_SETTING_H
#define VELK_TOOLS_CONFIG_SETTINGS_STARTUP_SETTING_H

#include <string>

namespace quillset {

inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "Tessmoor";
// The key manager's program in Quillset's own folder.
inline constexpr const char* kKeyManagerProgram = "tessmoor";

// On when the Run value exists with a non-zero size and the entry file
// exists. Read with read rights only, so every user sees the real state.
bool startupEnabled();

// On: writes the Run value (folder + "tessmoor", no terminating zero) and
// the entry; off: removes both (nothing there is no failure). programFolder
// ends with '/'. False when a write failed.
bool setStartup(bool on, const std::string& programFolder);

}  // namespace quillset

#endif
