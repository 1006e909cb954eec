// The kernel's TCP socket table, through sock_diag or /proc.
#include "handoff/peer_account.h"

#include "velk/unique_fd.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace tessmoor::handoff {

namespace {

// One row of the kernel's TCP table from either source: the socket's own local and remote ends as
// the kernel lists them, its TCP state number (compared with TCP_ESTABLISHED and TCP_LISTEN) and
// the account that owns it.
struct TableEntry {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uid_t uid = 0;
};
using Visit = std::function<void(const TableEntry&)>;

// --- sock_diag ---

void ToDiag(const Endpoint& endpoint, __be32 (&address)[4], __be16& port) {
  // An IPv4 endpoint holds its address in the last four of its 16 bytes, but sock_diag wants it in
  // the first word; the port goes out in network order.
  if (endpoint.IsV4()) {
    std::memcpy(&address[0], endpoint.address.data() + 12, 4);
  } else {
    std::memcpy(address, endpoint.address.data(), 16);
  }
  port = htons(endpoint.port);
}

// Builds a real socket address so that EndpointOf turns kernel rows into endpoints the same way it
// turns live sockets into them; the port is already in network order and is stored as it is.
Endpoint FromDiag(int family, const __be32 (&address)[4], __be16 port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, &address[0], 4);
    v4->sin_port = port;
    return *EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  std::memcpy(&v6->sin6_addr, address, 16);
  v6->sin6_port = port;
  return *EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6));
}

// Asks sock_diag for the TCP sockets of family in states (a bit per
// state), or, with exact, for that one socket. False when the answer could
// not be had (an exact socket that does not exist answers an error too).
bool NetlinkRead(int family, uint32_t states, const TableEntry* exact, const Visit& visit) {
  // One netlink socket per query, closed by UniqueFd on every return below.
  velk::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;
  // The kernel answers at once; the bound only keeps a broken one from
  // holding the caller.
  const timeval bound{2, 0};
  // When the bound runs out, recvfrom returns -1 and the loop below returns false.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump lists every socket of the family in the given states; without NLM_F_DUMP the kernel
  // looks up the single socket named by the address pair filled in below.
  request.header.nlmsg_flags = NLM_F_REQUEST | (exact == nullptr ? NLM_F_DUMP : 0);
  // Replies are matched on this number at the check of nlmsg_seq.
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  // No cookie, so the kernel matches the exact socket by its addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (exact != nullptr) {
    ToDiag(exact->local, request.body.id.idiag_src, request.body.id.idiag_sport);
    ToDiag(exact->remote, request.body.id.idiag_dst, request.body.id.idiag_dport);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return false;
  }

  // A dump can take several reads; each read's batch of messages is walked in turn until
  // NLMSG_DONE. The alignment lets the buffer be read as nlmsghdr.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n =
        recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // An interrupted read is retried; a timeout or an empty read gives false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Only the kernel's answer counts: another process may send to this
    // socket too.
    if (sender.nl_pid != 0) continue;
    auto length = static_cast<unsigned int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != 1) continue;
      // A dump always ends with NLMSG_DONE, so true here can follow zero visits.
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      // Rows too short to hold an inet_diag_msg are skipped, not read past.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      const int entryFamily = entry->idiag_family;
      if (entryFamily != AF_INET && entryFamily != AF_INET6) continue;
      visit({FromDiag(entryFamily, entry->id.idiag_src, entry->id.idiag_sport),
             FromDiag(entryFamily, entry->id.idiag_dst, entry->id.idiag_dport), entry->idiag_state,
             static_cast<uid_t>(entry->idiag_uid)});
      if (exact != nullptr) return true;  // one socket asked, one answered
    }
  }
}

// --- /proc/net/tcp{,6} ---

// "0100007F:0016" (the address's 32-bit words as the kernel holds them,
// each in hexadecimal, then the port): the endpoint.
std::optional<Endpoint> ParseProcEndpoint(const std::string& text) {
  const size_t colon = text.find(':');
  // Eight hex digits mean IPv4 (one word), 32 mean IPv6 (four words); the port must be exactly
  // four digits after the colon.
  if (colon != 8 && colon != 32) return std::nullopt;
  if (text.size() != colon + 5) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t word = 0; word < colon / 8; ++word) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      const char c = text[word * 8 + i];
      // Only upper-case hex is accepted, as the kernel writes it.
      const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  unsigned port = 0;
  if (std::sscanf(text.c_str() + colon + 1, "%4X", &port) != 1) return std::nullopt;
  sockaddr_storage storage{};
  if (colon == 8) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  std::memcpy(&v6->sin6_addr, bytes.data(), 16);
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  return EndpointOf(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6));
}

// Every line of both tables; false when neither could be read.
bool ProcRead(const Visit& visit) {
  bool any = false;
  // Both tables are walked, and a table that cannot be opened is skipped, so IPv4 rows are still
  // seen where tcp6 is missing.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl: local remote st tx:rx tr:when retrnsmt uid ..."
      char local[64] = {}, remote[64] = {};
      unsigned state = 0, uid = 0;
      // This skips the slot number, reads both ends and the state in hex, skips three fields and
      // reads the decimal uid; a line without all four is ignored.
      if (std::sscanf(line.c_str(), " %*u: %63s %63s %X %*s %*s %*s %u", local, remote, &state, &uid) != 4) continue;
      const std::optional<Endpoint> localEnd = ParseProcEndpoint(local);
      const std::optional<Endpoint> remoteEnd = ParseProcEndpoint(remote);
      if (localEnd && remoteEnd) visit({*localEnd, *remoteEnd, static_cast<int>(state), static_cast<uid_t>(uid)});
    }
  }
  // True when at least one table opened, even if it held no rows.
  return any;
}

}  // namespace

std::optional<uid_t> LoopbackPeerAccount(int fd, SocketTable table) {
  // Anything that is not a connected loopback TCP socket, including -1 or a Unix socket, gets no
  // account.
  if (!IsLoopbackConnection(fd)) return std::nullopt;
  // The other end's socket: its local end is our remote one.
  TableEntry wanted;
  wanted.local = *RemoteEndpoint(fd);
  wanted.remote = *LocalEndpoint(fd);
  std::optional<uid_t> account;
  const Visit visit = [&](const TableEntry& entry) {
    // Every state is asked for, but only an established row counts, so a peer left in FIN_WAIT or
    // TIME_WAIT yields nothing. When several rows match, the last one wins.
    if (entry.local == wanted.local && entry.remote == wanted.remote && entry.state == TCP_ESTABLISHED) {
      account = entry.uid;
    }
  };
  if (table == SocketTable::Netlink) {
    // The result of the read is not checked: a failed read or a missing socket simply leaves
    // account empty.
    NetlinkRead(wanted.local.IsV4() ? AF_INET : AF_INET6, ~0u, &wanted, visit);
  } else {
    ProcRead(visit);
  }
  return account;
}

std::optional<uid_t> LoopbackPeerAccount(int fd) {
  // /proc is read whenever sock_diag named nobody, whether it failed or found no established peer.
  if (std::optional<uid_t> account = LoopbackPeerAccount(fd, SocketTable::Netlink)) return account;
  return LoopbackPeerAccount(fd, SocketTable::Proc);
}

std::vector<uid_t> ListenerAccounts(const Endpoint& endpoint, SocketTable table) {
  std::vector<uid_t> accounts;
  const Visit visit = [&](const TableEntry& entry) {
    // Only listening sockets on the same port can hold it.
    if (entry.state != TCP_LISTEN || entry.local.port != endpoint.port) return;
    // A wildcard of IPv6 may take IPv4 connections too.
    const bool takes = entry.local.address == endpoint.address ||
                       (entry.local.IsWildcard() && (!entry.local.IsV4() || endpoint.IsV4()));
    // Each account appears once, in the order first seen.
    if (takes && std::find(accounts.begin(), accounts.end(), entry.uid) == accounts.end()) {
      accounts.push_back(entry.uid);
    }
  };
  if (table == SocketTable::Netlink) {
    // Both families are dumped, asking only for the listening state, because an IPv6 wildcard can
    // hold an IPv4 port.
    NetlinkRead(AF_INET, 1u << TCP_LISTEN, nullptr, visit);
    NetlinkRead(AF_INET6, 1u << TCP_LISTEN, nullptr, visit);
  } else {
    ProcRead(visit);
  }
  return accounts;
}

std::vector<uid_t> ListenerAccounts(const Endpoint& endpoint) {
  std::vector<uid_t> accounts = ListenerAccounts(endpoint, SocketTable::Netlink);
  // /proc is read only when sock_diag named no listener.
  return accounts.empty() ? ListenerAccounts(endpoint, SocketTable::Proc) : accounts;
}

}  // namespace tessmoor::handoff
