// The sockets a socket unit hands over.
#include "app/bridge/activation.h"

#include <sys/socket.h>
#include <unistd.h>

#include "handoff/endpoint.h"
#include "handoff/listen_fds.h"

namespace tessmoor::bridge {

namespace {

// Each of the three getsockopt queries must succeed: the socket must be listening, stream-typed
// and in the unix domain. Any failure means false.
bool IsUnixListener(int fd) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) return false;
  int type = 0;
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int domain = 0;
  length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace

// Walks the handed-over descriptors in order. Loopback listeners are kept, the first unix listener
// becomes the hand-off socket, and anything else is closed, including a second unix listener.
ActivationSockets TakeActivationSockets() {
  ActivationSockets sockets;
  const int count = handoff::TakeListenFds();
  for (int fd = handoff::kFirstListenFd; fd < handoff::kFirstListenFd + count; ++fd) {
    if (handoff::IsLoopbackListener(fd)) {
      sockets.pageListeners.push_back(fd);
    } else if (sockets.handOffListener < 0 && IsUnixListener(fd)) {
      sockets.handOffListener = fd;
    } else {
      close(fd);
    }
  }
  return sockets;
}

}  // namespace tessmoor::bridge
