/*
 * Speaks vpcd's framing over TCP. connect resolves host and port and tries each address with a
 * non-blocking connect bounded by kConnectTimeoutMs, then makes the socket blocking. receive reads
 * the two-byte big-endian length and then the body through readExact, which polls the socket and
 * the stop descriptor before every recv, so a stop signal breaks into a blocked read. send builds
 * the whole frame in one buffer and writes it in a loop until all bytes are out.
 */
#include "vpcd_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tokensim::cli {
namespace {

// Applies per address tried, so a host that resolves to several addresses can take that long for
// each of them.
constexpr int kConnectTimeoutMs = 1000;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

void setOption(int fd, int level, int name) {
  const int on = 1;
  setsockopt(fd, level, name, &on, sizeof on);
}

// Waits until fd is ready for `events` or stopFd is readable. Returns the
// ready events of fd, 0 on time-out, -1 when a stop is pending.
int waitFor(int fd, short events, int stopFd, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR comes back as POLLERR, a positive value, not as a stop or a
    // time-out.
    if (n < 0) return POLLERR;
    if (n == 0) return 0;
    // The stop is checked first, so it wins even when the socket is ready too.
    if (fds[1].revents & POLLIN) return -1;
    return fds[0].revents;
  }
}

}  // namespace

std::optional<VpcdLink> VpcdLink::connect(const std::string& host, std::uint16_t port, int stopFd,
                                          std::string* error, bool* stopped) {
  *stopped = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  // AI_NUMERICSERV fits because the service is always the port number as text, so no service
  // lookup happens.
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    *error = gai_strerror(rc);
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  *error = "no address";
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      *error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    // The socket is non-blocking so that connect can be bounded and cut short by a stop; any other
    // errno is handled below as an immediate failure.
    if (rc != 0 && errno == EINPROGRESS) {
      const int ready = waitFor(fd.get(), POLLOUT, stopFd, kConnectTimeoutMs);
      if (ready < 0) {
        *stopped = true;
        return std::nullopt;
      }
      if (ready == 0) {
        *error = "connect timed out";
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      // After POLLOUT, SO_ERROR holds the connect result; copying it into errno lets the shared
      // strerror path below report it.
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      errno = soError;
      rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
      *error = std::strerror(errno);
      continue;
    }
    // Blocking from here on; poll() guards every read.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // vpcd writes the length and the body of each message separately; without
    // these, delayed ACKs and Nagle's algorithm stall every exchange.
    setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY);
    setOption(fd.get(), IPPROTO_TCP, TCP_QUICKACK);
    return VpcdLink(std::move(fd));
  }
  return std::nullopt;
}

VpcdLink::Wait VpcdLink::readExact(int stopFd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A timeout of -1 means no limit: only data, a peer close, an error or a stop ends the wait.
    const int ready = waitFor(fd_.get(), POLLIN, stopFd, -1);
    if (ready < 0) return Wait::stopped;
    const ssize_t n = recv(fd_.get(), out.data() + done, out.size() - done, 0);
    // Zero bytes means an orderly close; this and ECONNRESET become closed, which makes serve
    // reset the card and reconnect.
    if (n == 0) return Wait::closed;
    if (n < 0) {
      // Both go round again through poll, which waits for the next readiness or a stop.
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? Wait::closed : Wait::failed;
    }
    done += static_cast<std::size_t>(n);
    // Quick ACK is not sticky: the kernel may fall back to delayed ACKs.
    setOption(fd_.get(), IPPROTO_TCP, TCP_QUICKACK);
  }
  return Wait::message;
}

VpcdLink::Wait VpcdLink::receive(int stopFd, std::vector<std::uint8_t>& message) {
  std::uint8_t header[2];
  if (const Wait w = readExact(stopFd, header); w != Wait::message) return w;
  // Example: header 01 33 resizes message to 307 bytes. A zero length leaves it empty, so
  // readExact returns message at once, and answerVpcd ignores an empty message.
  message.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
  return readExact(stopFd, message);
}

bool VpcdLink::send(std::span<const std::uint8_t> message) {
  // The length field has 16 bits, so a longer message cannot be framed and nothing is written.
  if (message.size() > 0xFFFF) return false;
  std::vector<std::uint8_t> frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size()));
  frame.insert(frame.end(), message.begin(), message.end());
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as -1 and send
    // returns false.
    const ssize_t n = ::send(fd_.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tokensim::cli
