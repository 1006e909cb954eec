/*
 * Moves the test process into new user and network namespaces from a static initializer that runs
 * before main. It maps the caller's own user and group ids one to one and brings up the
 * namespace's loopback interface. InPrivateNetwork reports whether all of these steps worked.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tessmoor::app::testing {
namespace {

bool WriteProc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole text must go out in one write; a short write counts as a failure.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool RaiseLoopback() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that adding IFF_UP keeps the others; if the read fails,
  // the set is skipped.
  bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return ok;
}

// The user keeps its own ids inside, so files keep their owners.
bool Enter() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    return false;
  }
  // An unprivileged process may write gid_map only after setgroups is denied; the result of this
  // write is not checked.
  WriteProc("/proc/self/setgroups", "deny");
  return WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") &&
         RaiseLoopback();
}

// unshare with CLONE_NEWUSER fails in a multithreaded process, hence a static initializer rather
// than a call from a test.
const bool entered = Enter();

}  // namespace

bool InPrivateNetwork() { return entered; }

}  // namespace tessmoor::app::testing
