// One hand-off message over a unix stream socket.
#include "handoff/handoff_message.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessmoor::handoff {

namespace {

// Marks the start of every hand-off message; the receiver rejects any payload that does not begin
// with these four bytes.
constexpr char kMagic[4] = {'T', 'H', 'O', '1'};
// Eight bytes in all: the magic followed by the uid in host byte order.
constexpr size_t kMessageSize = sizeof kMagic + sizeof(uint32_t);
// Room for more descriptors than one, so that extra ones are seen (and
// closed) rather than left to the kernel's truncation.
constexpr size_t kMaxDescriptors = 8;

}  // namespace

// Sends the magic and the account uid, with the connection's descriptor attached as SCM_RIGHTS. It
// never blocks, so a full queue returns EAGAIN. Returns 0 only when the whole payload was sent,
// EPROTO for a partial send, and otherwise the errno.
int SendHandOff(int unixFd, int connection, uid_t account) {
  char payload[kMessageSize];
  std::memcpy(payload, kMagic, sizeof kMagic);
  const uint32_t uid = static_cast<uint32_t>(account);
  std::memcpy(payload + sizeof kMagic, &uid, sizeof uid);
  iovec part{payload, sizeof payload};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &connection, sizeof connection);
  for (;;) {
    const ssize_t sent = sendmsg(unixFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof payload)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 ? errno : EPROTO;
  }
}

HandOffResult ReceiveHandOff(int unixFd, HandOff& out) {
  // One byte larger than a message, so a longer payload shows up as nine bytes received and is
  // rejected.
  char payload[kMessageSize + 1];
  iovec part{payload, sizeof payload};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(unixFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // With no message queued the result is Waiting; any other error counts as Malformed.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? HandOffResult::Waiting : HandOffResult::Malformed;

  // Every descriptor that came is owned here first, so none leaks.
  std::vector<velk::UniqueFd> received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The descriptor count follows from the header's length; for example, one int past CMSG_LEN(0)
    // means one descriptor.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      received.emplace_back(fd);
    }
  }
  // An orderly close reads zero bytes with no descriptors attached.
  if (n == 0 && received.empty()) return HandOffResult::Closed;
  // Rejects a wrong size, wrong magic, truncated control data, or any descriptor count other than
  // one. The descriptors that did arrive are closed by `received`.
  if (n != static_cast<ssize_t>(kMessageSize) || std::memcmp(payload, kMagic, sizeof kMagic) != 0 ||
      (message.msg_flags & MSG_CTRUNC) != 0 || received.size() != 1) {
    return HandOffResult::Malformed;
  }
  uint32_t uid = 0;
  std::memcpy(&uid, payload + sizeof kMagic, sizeof uid);
  // Only the single accepted descriptor leaves `received`; ownership passes to the caller.
  out.connection = std::move(received.front());
  out.account = static_cast<uid_t>(uid);
  return HandOffResult::Received;
}

}  // namespace tessmoor::handoff
