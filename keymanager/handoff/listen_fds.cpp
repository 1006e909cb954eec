// The service manager's hand-over of descriptors.
#include "handoff/listen_fds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace tessmoor::handoff {

namespace {

// A positive decimal number, nothing else.
bool ParsePositive(const char* text, long& out) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  out = strtol(text, &end, 10);
  return *end == 0 && out > 0;
}

// Far more than any unit passes; a larger count is not believed.
constexpr long kMaxListenFds = 64;

}  // namespace

int TakeListenFds() {
  long pid = 0;
  long count = 0;
  const bool ours = ParsePositive(getenv("LISTEN_PID"), pid) && pid == static_cast<long>(getpid()) &&
                    ParsePositive(getenv("LISTEN_FDS"), count) && count <= kMaxListenFds;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return 0;
  for (int fd = kFirstListenFd; fd < kFirstListenFd + count; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return static_cast<int>(count);
}

}  // namespace tessmoor::handoff
