/* Socket activation: the sockets a service manager hands over (LISTEN_PID
 * naming this process, LISTEN_FDS = n, the sockets at fd 3 onwards). Two
 * kinds are taken: listening TCP sockets bound to loopback addresses, which
 * the bridge serves as they are, and one listening unix stream socket, the
 * user's hand-off socket ("tessmoor.socket": connections handed over by the
 * system's "tessmoor-bridge.socket"). Any other descriptor handed over is
 * closed. */
#ifndef TESSMOOR_APP_BRIDGE_ACTIVATION_H
#define TESSMOOR_APP_BRIDGE_ACTIVATION_H

#include <vector>

namespace tessmoor::bridge {

struct ActivationSockets {
  std::vector<int> pageListeners;
  int handOffListener = -1;
  bool any() const { return !pageListeners.empty() || handOffListener >= 0; }
};

ActivationSockets TakeActivationSockets();

}  // namespace tessmoor::bridge

#endif
