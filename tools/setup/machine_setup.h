// What velk-setup writes into the machine's registry and system root, and
// how it takes it away again.
#ifndef VELK_TOOLS_SETUP_MACHINE_SETUP_H
#define VELK_TOOLS_SETUP_MACHINE_SETUP_H

#include <functional>
#include <string>
#include <string_view>

#include "installed_suite.h"
#include "setup_arguments.h"

namespace velksetup {

// Hears one line per step done.
using Say = std::function<void(std::string_view)>;

// The system root's folders that every process shares, made (or mended)
// with their rights: the root and "c" 0755, Halvex's folder and its lock
// folder 1777 (each user's own files in them, as in /tmp), and "c/Users"
// 01755, where only profiles of earlier versions wait to move to their
// accounts' own folders. 0 or an errno; `error` names the folder.
int PrepareSystemRoot(std::string& error, const Say& say);

// The registry set-up: one all-or-nothing write of the device description,
// the provider stack, the software provider, the Run value and the given
// site values; then Grisholt's self-registration and tessmoor /RegServer.
// false with `error` saying which step failed.
bool WriteSetup(const SuiteFiles& files, const SiteValues& site, std::string& error, const Say& say);

// Removes what WriteSetup wrote, but the site's values (tessmoor
// /UnregServer and DllUnregisterServer when those files still exist), and
// then each key left empty on the way up. When the machine's hive holds
// nothing any more, its file goes too, with the empty shared folders.
bool RemoveSetup(const SuiteFiles& files, std::string& error, const Say& say);

}  // namespace velksetup

#endif
