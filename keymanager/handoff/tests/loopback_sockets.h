// Test support: TCP sockets on loopback addresses, listening or connected,
// for the tests of who owns a connection and who holds a port.
#ifndef TESSMOOR_HANDOFF_TESTS_LOOPBACK_SOCKETS_H
#define TESSMOOR_HANDOFF_TESTS_LOOPBACK_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "handoff/endpoint.h"
#include "velk/unique_fd.h"

namespace tessmoor::handoff::test_sockets {

// An address text ("127.0.0.1", "::1", "0.0.0.0", "::ffff:127.0.0.1") and
// a port.
inline Endpoint At(const char* address, uint16_t port = 0) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return *EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof *v4);
  }
  inet_pton(AF_INET6, address, &v6->sin6_addr);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  return *EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof *v6);
}

// The socket address of endpoint for a socket of family (an IPv4 endpoint
// in its mapped form for an IPv6 socket).
inline socklen_t SockaddrFor(int family, const Endpoint& endpoint, sockaddr_storage& out) {
  if (family == AF_INET || !endpoint.IsV4()) return endpoint.ToSockaddr(out);
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(endpoint.port);
  std::memcpy(&v6->sin6_addr, endpoint.address.data(), 16);
  return sizeof *v6;
}

inline int FamilyOf(const Endpoint& endpoint) { return endpoint.IsV4() ? AF_INET : AF_INET6; }

// A socket listening on endpoint (an IPv6 one for IPv6 only); empty, with
// errno set, when it cannot be had.
inline velk::UniqueFd ListenAt(const Endpoint& endpoint) {
  const int family = FamilyOf(endpoint);
  velk::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage address{};
  const socklen_t length = endpoint.ToSockaddr(address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 8) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// A socket of family (the endpoint's own when 0) connected to endpoint;
// empty when it cannot connect.
inline velk::UniqueFd ConnectTo(const Endpoint& endpoint, int family = 0) {
  if (family == 0) family = FamilyOf(endpoint);
  velk::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  const socklen_t length = SockaddrFor(family, endpoint, address);
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd.reset();
  return fd;
}

inline uint16_t PortOf(int fd) { return LocalEndpoint(fd)->port; }

inline bool HasIpv6Loopback() { return static_cast<bool>(ListenAt(At("::1"))); }

}  // namespace tessmoor::handoff::test_sockets

#endif
