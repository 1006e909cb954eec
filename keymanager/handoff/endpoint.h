/* A TCP endpoint as the kernel's socket tables list it: an IPv6 address
 * (an IPv4 one in its mapped form ::ffff:a.b.c.d, so that both families
 * compare alike) and a port. */
#ifndef TESSMOOR_HANDOFF_ENDPOINT_H
#define TESSMOOR_HANDOFF_ENDPOINT_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tessmoor::handoff {

struct Endpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  bool IsV4() const;        // an IPv4 address (mapped)
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  bool IsWildcard() const;  // 0.0.0.0 or ::
  // "127.0.0.1:21113" or "[::1]:21113".
  std::string Text() const;
  // The socket address of the endpoint's own family.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
};

std::optional<Endpoint> EndpointOf(const sockaddr* address, socklen_t length);
// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) with port.
Endpoint LoopbackEndpoint(int family, uint16_t port);
// The local and the remote end of a socket.
std::optional<Endpoint> LocalEndpoint(int fd);
std::optional<Endpoint> RemoteEndpoint(int fd);

// A connected TCP stream socket whose two ends are on loopback.
bool IsLoopbackConnection(int fd);
// A listening TCP stream socket bound to a loopback address.
bool IsLoopbackListener(int fd);

}  // namespace tessmoor::handoff

#endif
