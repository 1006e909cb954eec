/* The hand-off of a page connection to its user's program: the system's
 * hand-off program, which holds the bridge port, connects to the user's
 * socket "$XDG_RUNTIME_DIR/tessmoor-bridge.sock" and sends one message: the
 * accepted TCP connection (SCM_RIGHTS, exactly one descriptor) and the
 * account the kernel named as its owner (magic "THO1", then the uid as a
 * 32-bit number in the machine's order: both ends run on one machine).
 * One message per connection to the user's socket. */
#ifndef TESSMOOR_HANDOFF_HANDOFF_MESSAGE_H
#define TESSMOOR_HANDOFF_HANDOFF_MESSAGE_H

#include <sys/types.h>

#include "velk/unique_fd.h"

namespace tessmoor::handoff {

inline constexpr char kUserSocketName[] = "tessmoor-bridge.sock";

// Sends connection and its account over unixFd without waiting; 0 or an
// errno (EAGAIN when the receiver's queue is full).
int SendHandOff(int unixFd, int connection, uid_t account);

enum class HandOffResult {
  Received,  // connection and account filled in
  Waiting,   // nothing to read yet
  Closed,    // the sender closed without a message
  Malformed, // not one hand-off message with one descriptor (whatever came is closed)
};

struct HandOff {
  velk::UniqueFd connection;
  uid_t account = 0;
};

// Reads the message without waiting.
HandOffResult ReceiveHandOff(int unixFd, HandOff& out);

}  // namespace tessmoor::handoff

#endif
