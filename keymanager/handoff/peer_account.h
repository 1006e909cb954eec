/* Who is at the other end of a loopback TCP connection, from the kernel.
 *
 * TCP has no SO_PEERCRED. On loopback, though, the other end is a socket of
 * this machine, listed in the kernel's socket table with the account that
 * made it: its local end is our remote end and its remote end is our local
 * end. The table is read through sock_diag (NETLINK_SOCK_DIAG), or, where
 * that cannot be used, from /proc/net/tcp and /proc/net/tcp6.
 *
 * Only an established socket counts: once the other end is closed the
 * kernel keeps its address pair (FIN_WAIT, TIME_WAIT) but no owner worth
 * trusting, so a connection whose other end is gone has no account. */
#ifndef TESSMOOR_HANDOFF_PEER_ACCOUNT_H
#define TESSMOOR_HANDOFF_PEER_ACCOUNT_H

#include <sys/types.h>

#include <optional>
#include <vector>

#include "handoff/endpoint.h"

namespace tessmoor::handoff {

enum class SocketTable { Netlink, Proc };

// The account owning the other end of fd, a connected loopback TCP socket;
// nothing when fd is no such socket, the other end is not established or
// the table cannot be read. The first form asks sock_diag, then /proc.
std::optional<uid_t> LoopbackPeerAccount(int fd);
std::optional<uid_t> LoopbackPeerAccount(int fd, SocketTable table);

// The accounts of the listening TCP sockets that take connections to
// endpoint: bound to its address or to a wildcard address of its kind.
// Empty when there is none or the table cannot be read.
std::vector<uid_t> ListenerAccounts(const Endpoint& endpoint);
std::vector<uid_t> ListenerAccounts(const Endpoint& endpoint, SocketTable table);

}  // namespace tessmoor::handoff

#endif
