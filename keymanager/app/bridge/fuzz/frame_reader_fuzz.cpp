// The frame reader of a page's connection, fed arbitrary bytes: the input's
// first byte sets the largest piece (1 to 256 bytes), the rest is what the
// page sends, written in pieces of random size to a loopback TCP
// connection whose other end a PageConnection reads, with the loop run
// between pieces. What the reader hands over (texts, refusals, binary
// messages) and what it sends back (pongs, the texts echoed, its close
// frame) must be what a small reference decoder of the same bytes expects,
// and once the connection has ended nothing may be left charged.
#include "app/bridge/page_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonValue>
#include <QTcpSocket>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/origin_gate.h"
#include "private_root.h"
#include "serve_loop.h"

using namespace tessmoor::bridge;

namespace {

// Messages up to kMaxMessage bytes; those above kRoom do not fit the bound.
constexpr qint64 kMaxMessage = 512;
constexpr int64_t kRoom = 300;
const ShareKey kKey{0, kPageEntry};

int g_listener = -1;
sockaddr_in g_address{};

struct Frame {
  int opcode;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// What the reader should do with a stream of bytes.
struct Expected {
  std::vector<std::string> texts;
  std::vector<QJsonValue> refused;
  int binaries = 0;
  std::vector<Frame> sent;  // a close frame of ours: its code alone
};

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string Code(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

Expected Decode(std::string_view in) {
  Expected out;
  size_t at = 0;
  bool inMessage = false;
  bool text = false;
  std::string message;
  auto close = [&](int code) { out.sent.push_back({0x8, Code(code)}); };
  for (;;) {
    if (in.size() - at < 2) return out;
    const auto b0 = static_cast<uint8_t>(in[at]);
    const auto b1 = static_cast<uint8_t>(in[at + 1]);
    uint64_t length = b1 & 0x7F;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    const size_t headerLength = 2 + extra + ((b1 & 0x80) != 0 ? 4 : 0);
    if (in.size() - at < headerLength) return out;
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(in[at + 2 + i]);
    }
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return close(1002), out;
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if ((opcode != 0x8 && opcode != 0x9 && opcode != 0xA) || !fin || length > 125) return close(1002), out;
    } else {
      if (opcode == 0 ? !inMessage : (opcode != 1 && opcode != 2) || inMessage) return close(1002), out;
      if (opcode != 0) {
        inMessage = true;
        text = opcode == 1;
        message.clear();
      }
      if (length > static_cast<uint64_t>(kMaxMessage) - message.size()) return close(1009), out;
    }
    if (in.size() - at - headerLength < length) return out;
    const uint8_t* mask = reinterpret_cast<const uint8_t*>(in.data() + at + headerLength - 4);
    std::string payload(in.substr(at + headerLength, length));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    at += headerLength + length;
    if (opcode == 0x9) {
      out.sent.push_back({0xA, payload});
    } else if (opcode == 0x8) {
      if (payload.size() == 1) return close(1002), out;
      if (payload.size() >= 2) {
        const int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
        if (!allowed) return close(1002), out;
        if (!ValidUtf8(std::string_view(payload).substr(2))) return close(1007), out;
        out.sent.push_back({0x8, payload.substr(0, 2)});
      } else {
        out.sent.push_back({0x8, Code(1000)});
      }
      return out;
    } else if (!control) {
      message += payload;
      if (!fin) continue;
      inMessage = false;
      if (!text) {
        ++out.binaries;
      } else if (static_cast<int64_t>(message.size()) > kRoom) {
        out.refused.push_back(RequestIdAtStart(std::string_view(message).substr(0, 64)));
      } else if (!ValidUtf8(message)) {
        return close(1007), out;
      } else {
        out.texts.push_back(message);
        out.sent.push_back({0x1, message});
      }
    }
  }
}

// The frames the reader sent, as the page reads them (a close frame: its
// code alone).
std::vector<Frame> ServerFrames(std::string_view in) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (in.size() - at >= 2) {
    const int opcode = static_cast<uint8_t>(in[at]) & 0x0F;
    uint64_t length = static_cast<uint8_t>(in[at + 1]) & 0x7F;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (in.size() - at < 2 + extra) abort();
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(in[at + 2 + i]);
    }
    if (in.size() - at - 2 - extra < length) abort();  // a frame cut short
    std::string payload(in.substr(at + 2 + extra, length));
    if (opcode == 0x8) payload.resize(std::min<size_t>(payload.size(), 2));
    frames.push_back({opcode, std::move(payload)});
    at += 2 + extra + length;
  }
  if (at != in.size()) abort();
  return frames;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
  abort();
}

// The page's end of a new connection to the listener (the fuzzer's timer
// may interrupt a call: it goes on).
int Connect() {
  const int page = socket(AF_INET, SOCK_STREAM, 0);
  if (page < 0) Fail("socket");
  if (connect(page, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address) == 0) return page;
  if (errno != EINTR) Fail("connect");
  pollfd p{page, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  while (poll(&p, 1, static_cast<int>(bridge_fuzz::kServeLimitMs)) < 0 && errno == EINTR) {
  }
  if (getsockopt(page, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) Fail("connect");
  return page;
}

// What has come to the page so far.
void Drain(int fd, std::string& received) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    received.append(buffer, static_cast<size_t>(n));
  }
}

// Bytes on their way: not yet taken by the other end's kernel (TIOCOUTQ of
// the sending end), or not yet read there (FIONREAD of the receiving end).
size_t Queued(int fd, unsigned long which) {
  int pending = 0;
  return ioctl(fd, which, &pending) == 0 ? static_cast<size_t>(pending) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzinput::UsePrivateRoot();
  static QCoreApplication app(*argc, *argv);
  g_listener = socket(AF_INET, SOCK_STREAM, 0);
  g_address.sin_family = AF_INET;
  g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof g_address;
  if (bind(g_listener, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0 || listen(g_listener, 4) != 0 ||
      getsockname(g_listener, reinterpret_cast<sockaddr*>(&g_address), &length) != 0) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t largestPiece = 1 + data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Expected expected = Decode(stream);

  const int page = Connect();
  int served;
  while ((served = accept(g_listener, nullptr, nullptr)) < 0 && errno == EINTR) {
  }
  if (served < 0) Fail("accept");
  auto* socket = new QTcpSocket;
  if (!socket->setSocketDescriptor(served)) abort();

  ShareLedger messages(ShareCaps{kRoom, kRoom, kRoom, 0});
  ShareLedger unsent(ShareCaps{1 << 30, 1 << 30, 1 << 30, 0});
  std::vector<std::string> texts;
  std::vector<QJsonValue> refused;
  int binaries = 0;
  bool closed = false;
  std::unique_ptr<PageConnection> connection;
  PageConnection::Handlers handlers;
  handlers.text = [&](QByteArray message, ShareLedger::Charge) {
    texts.push_back(message.toStdString());
    connection->SendText(message);
  };
  handlers.refused = [&](const QJsonValue& id) { refused.push_back(id); };
  handlers.binary = [&] { ++binaries; };
  handlers.closed = [&] {
    closed = true;
    // Whatever way it ended, nothing is held for it any more.
    if (messages.total() != 0 || unsent.total() != 0) abort();
  };
  PageLimits limits;
  limits.maxMessageBytes = kMaxMessage;
  limits.stallMs = 60000;
  limits.closeGraceMs = 60000;
  connection = std::make_unique<PageConnection>(socket, messages, unsent, kKey, limits, std::move(handlers));
  connection->Start();

  std::string received;
  uint32_t random = 2463534242u ^ static_cast<uint32_t>(size);
  for (size_t at = 0; at < stream.size() && socket->state() == QAbstractSocket::ConnectedState;) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    const size_t piece = std::min(stream.size() - at, 1 + random % largestPiece);
    const ssize_t n = send(page, stream.data() + at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) at += static_cast<size_t>(n);
    QCoreApplication::processEvents();
    Drain(page, received);
  }
  // Everything sent is read, and what it made written, before the page's
  // end comes (a socket drops what it still has to write when its other
  // end goes), unless the reader has closed.
  bridge_fuzz::ServeUntil([&] {
    Drain(page, received);
    return socket->state() != QAbstractSocket::ConnectedState ||
           (Queued(page, TIOCOUTQ) == 0 && Queued(served, FIONREAD) == 0 && socket->bytesAvailable() == 0 &&
            socket->bytesToWrite() == 0);
  }, "reading", false);
  shutdown(page, SHUT_WR);
  bridge_fuzz::ServeUntil([&] {
    Drain(page, received);
    return closed;
  }, "end", false);
  for (;;) {
    pollfd p{page, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(bridge_fuzz::kServeLimitMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) Fail("end of the reader's bytes");
    char buffer[4096];
    const ssize_t n = recv(page, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  // Closed at once: no port is left waiting for this connection's end.
  const linger none{1, 0};
  setsockopt(page, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  close(page);
  connection.reset();
  delete socket;

  if (texts != expected.texts || refused != expected.refused || binaries != expected.binaries) abort();
  if (ServerFrames(received) != expected.sent) abort();
  if (messages.total() != 0 || unsent.total() != 0) abort();
  return 0;
}
