/* The service manager's readiness protocol: one datagram with the state
 * ("READY=1", "STOPPING=1") to the AF_UNIX socket named by NOTIFY_SOCKET
 * (a path, or an abstract name written with a leading '@'). */
#ifndef TESSMOOR_APP_PROGRAM_SERVICE_NOTIFY_H
#define TESSMOOR_APP_PROGRAM_SERVICE_NOTIFY_H

#include <string_view>

namespace tessmoor::app {

// False when no manager asked for it (no NOTIFY_SOCKET) or the datagram
// could not be sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace tessmoor::app

#endif
