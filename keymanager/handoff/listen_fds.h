/* Descriptors handed over by a service manager (systemd's socket units, or
 * a stand-in): LISTEN_PID naming this process and LISTEN_FDS = n give the
 * descriptors 3 to 3 + n - 1. */
#ifndef TESSMOOR_HANDOFF_LISTEN_FDS_H
#define TESSMOOR_HANDOFF_LISTEN_FDS_H

namespace tessmoor::handoff {

inline constexpr int kFirstListenFd = 3;

// How many descriptors were handed to this process (0 when none, or when
// the variables name another process). The variables are removed, so that
// children do not take them for their own, and the descriptors are marked
// close-on-exec.
int TakeListenFds();

}  // namespace tessmoor::handoff

#endif
