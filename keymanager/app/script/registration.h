/* Registration of the scripting module in the classes part of our
 * registry: the machine's (HKLM "SOFTWARE\Classes", seen as HKCR) or the
 * current user's (HKCU "Software\Classes", which overlays it).
 *
 * Registering writes the AppID keys ("AppID\{AppID}" = "Tessmoor",
 * "AppID\Tessmoor.EXE" with "AppID"), each class's two ProgID keys and its
 * CLSID key, and the type library ("TypeLib\{LibID}\1.0" and the
 * interfaces' "Interface\{IID}" keys), all in one write. Unregistering
 * removes them again and leaves the "AppID" key itself; the "CLSID",
 * "TypeLib" and "Interface" keys go too when nothing else is left in them.
 * Results are Win32 error codes (0 = success). */
#ifndef TESSMOOR_APP_SCRIPT_REGISTRATION_H
#define TESSMOOR_APP_SCRIPT_REGISTRATION_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tessmoor::script {

enum class RegistrationScope { Machine, User };

// programPath: the program's absolute path, written quoted as
// "LocalServer32" and unquoted where the raw path is asked for. Removes a
// "LocalService" value left by a service registration.
int32_t RegisterServer(RegistrationScope scope, std::string_view programPath);
// As RegisterServer, and "LocalService" = "Tessmoor" under the AppID key,
// which lets the program run as the service when root's service manager
// starts it (app/process/start_mode.h: RunsAsService); no other start of it
// becomes one.
int32_t RegisterServiceServer(std::string_view programPath);
int32_t UnregisterServer(RegistrationScope scope);

/* What a start of the server finds under HKCR "AppID": error is 0 when the
 * AppID's key exists, else the registry's error (2, file not found, for a
 * program never registered: it then ends with that code and does not
 * serve); asService when the key names a "LocalService". */
struct AppIdRegistration {
  int32_t error;
  bool asService;
};
AppIdRegistration ReadAppIdRegistration();

// The command-line switches "RegServer", "UnregServer",
// "RegServerPerUser" and "UnregServerPerUser".
inline int32_t RegServer(std::string_view programPath) {
  return RegisterServer(RegistrationScope::Machine, programPath);
}
inline int32_t UnregServer() { return UnregisterServer(RegistrationScope::Machine); }
inline int32_t RegServerPerUser(std::string_view programPath) {
  return RegisterServer(RegistrationScope::User, programPath);
}
inline int32_t UnregServerPerUser() { return UnregisterServer(RegistrationScope::User); }

}  // namespace tessmoor::script

#endif
