/* Socket activation: a listening socket handed over by the service
 * manager (LISTEN_PID naming this process, LISTEN_FDS at least 1, the socket
 * at fd 3). Only a listening TCP socket bound to a loopback address is
 * taken; the variables are removed so that children do not inherit them. */
#ifndef TESSMOOR_APP_BRIDGE_ACTIVATION_H
#define TESSMOOR_APP_BRIDGE_ACTIVATION_H

namespace tessmoor::bridge {

inline constexpr int kFirstActivationFd = 3;

// The handed-over socket, or -1 (bind the port then).
int TakeActivationSocket();

}  // namespace tessmoor::bridge

#endif
