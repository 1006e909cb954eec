// TCP endpoints in the form the kernel's socket tables use.
#include "handoff/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tessmoor::handoff {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96); the IPv4 address fills
// the last four.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Requires a stream socket running TCP whose listening state matches `listening`. For example, an
// accepted connection is rejected when a listener is expected, and the reverse also holds. Any
// getsockopt failure answers false.
bool IsTcpStream(int fd, bool listening) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int protocol = 0;
  length = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) return false;
  int accepting = 0;
  length = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) return false;
  return (accepting != 0) == listening;
}

}  // namespace

// True exactly when the first twelve bytes equal the mapped prefix, so a plain IPv6 address that
// merely ends in IPv4-like bytes is not counted as IPv4.
bool Endpoint::IsV4() const { return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

bool Endpoint::IsLoopback() const {
  // For IPv4, any address whose first octet is 127 is loopback; for IPv6, only ::1 is.
  if (IsV4()) return address[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopback6;
}

bool Endpoint::IsWildcard() const {
  if (IsV4()) return address[12] == 0 && address[13] == 0 && address[14] == 0 && address[15] == 0;
  return address == std::array<uint8_t, 16>{};
}

std::string Endpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage& out) const {
  // Zeroing first leaves the flow info and scope id of an IPv6 address at 0. The return value is
  // the length to pass to bind or connect.
  out = {};
  if (IsV4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, address.data(), 16);
  return sizeof(sockaddr_in6);
}

// Normalises both families into the mapped form so that endpoints compare alike. A length too
// short for the family's struct, or any other family, gives nullopt. The IPv6 scope id is not
// kept.
std::optional<Endpoint> EndpointOf(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(endpoint.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(endpoint.address.data() + 12, &v4->sin_addr, 4);
    endpoint.port = ntohs(v4->sin_port);
    return endpoint;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(endpoint.address.data(), &v6->sin6_addr, 16);
    endpoint.port = ntohs(v6->sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

// Any family other than AF_INET gives ::1.
Endpoint LoopbackEndpoint(int family, uint16_t port) {
  Endpoint endpoint;
  if (family == AF_INET) {
    std::memcpy(endpoint.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    endpoint.address[12] = 127;
    endpoint.address[15] = 1;
  } else {
    endpoint.address[15] = 1;
  }
  endpoint.port = port;
  return endpoint;
}

std::optional<Endpoint> LocalEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return EndpointOf(reinterpret_cast<const sockaddr*>(&address), length);
}

std::optional<Endpoint> RemoteEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return EndpointOf(reinterpret_cast<const sockaddr*>(&address), length);
}

// The socket must be a connected TCP stream, not a listener, and both its local and remote
// addresses must be loopback. A failure to read either address answers false.
bool IsLoopbackConnection(int fd) {
  if (!IsTcpStream(fd, false)) return false;
  const std::optional<Endpoint> local = LocalEndpoint(fd);
  const std::optional<Endpoint> remote = RemoteEndpoint(fd);
  return local && remote && local->IsLoopback() && remote->IsLoopback();
}

// The socket must be a listening TCP stream bound to a loopback address; a wildcard bind does not
// qualify.
bool IsLoopbackListener(int fd) {
  if (!IsTcpStream(fd, true)) return false;
  const std::optional<Endpoint> local = LocalEndpoint(fd);
  return local && local->IsLoopback();
}

}  // namespace tessmoor::handoff
