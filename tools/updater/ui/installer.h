// Starts a downloaded installer: the program itself, with no arguments.
#ifndef VELK_TOOLS_UPDATER_UI_INSTALLER_H
#define VELK_TOOLS_UPDATER_UI_INSTALLER_H

#include <string>

namespace brevlift {

// True when the installer started.
bool StartInstaller(const std::u16string& path);

}  // namespace brevlift

#endif
