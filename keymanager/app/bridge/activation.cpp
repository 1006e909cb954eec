// The listening socket a socket unit hands over.
#include "app/bridge/activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tessmoor::bridge {

namespace {

bool ParsePositive(const char* text, long& out) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  out = strtol(text, &end, 10);
  return *end == 0 && out > 0;
}

bool IsLoopbackListener(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) return false;
  int type = 0;
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage address{};
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
  }
  return false;
}

}  // namespace

int TakeActivationSocket() {
  long pid = 0;
  long count = 0;
  const bool ours = ParsePositive(getenv("LISTEN_PID"), pid) && pid == static_cast<long>(getpid()) &&
                    ParsePositive(getenv("LISTEN_FDS"), count);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours || !IsLoopbackListener(kFirstActivationFd)) return -1;
  fcntl(kFirstActivationFd, F_SETFD, FD_CLOEXEC);
  return kFirstActivationFd;
}

}  // namespace tessmoor::bridge
