// What a start of the key manager is asked to do, from its arguments: one
// of the registration switches (words begun with "-" or "/", any case),
// which does its registration work and nothing else, or an ordinary start,
// which after an update ("/AU" alone) shows a balloon instead of the main
// window.
#ifndef TESSMOOR_APP_PROCESS_START_MODE_H
#define TESSMOOR_APP_PROCESS_START_MODE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessmoor::app {

enum class Registration { None, UnregServer, RegServer, UnregServerPerUser, RegServerPerUser, Service };

struct StartMode {
  Registration registration = Registration::None;
  bool afterUpdate = false;  // exactly "/AU"
  // A registration run starts no tray, device manager, worker or download.
  bool runsApplication() const { return registration == Registration::None; }
};

// args: the arguments after the program name.
StartMode ParseStartMode(const std::vector<std::string>& args);

// Whether a start runs as the machine's service, which serves the pages of
// every account: only a process of root (effective uid 0) that a service
// manager started (it names its readiness socket, notifySocket, the value
// of NOTIFY_SOCKET, null when unset) and whose registration names the
// service ("LocalService"). Any other start serves its own account alone,
// whatever the registry says: an ordinary account's environment can carry
// NOTIFY_SOCKET, but not the effective uid 0.
bool RunsAsService(uid_t effectiveUid, const char* notifySocket, bool registeredAsService);

}  // namespace tessmoor::app

#endif
