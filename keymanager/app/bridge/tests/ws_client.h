/* A small blocking WebSocket client over a plain socket, as a page's
 * browser would talk to the bridge: it sends exactly the request head it is
 * given (so tests can send foreign Origin and Host fields), masked text
 * frames, and reads the server's frames. Runs on a thread of its own while
 * the test's main thread serves the bridge's loop. */
#ifndef TESSMOOR_APP_BRIDGE_TESTS_WS_CLIENT_H
#define TESSMOOR_APP_BRIDGE_TESTS_WS_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge_test {

class WsClient {
 public:
  // ipv6: connects to [::1] rather than 127.0.0.1.
  explicit WsClient(uint16_t port, bool ipv6 = false) : port_(port), ipv6_(ipv6) {}
  ~WsClient() {
    if (fd_ >= 0) close(fd_);
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends a request head with these extra fields; the HTTP status answered
  // (0 when none came). After 101 the connection stays for frames.
  int Request(const std::string& method, const std::string& path, const std::vector<std::string>& fields,
              bool upgrade) {
    return SendRequest(method, path, fields, upgrade) ? ReadStatus() : 0;
  }
  // Connects and sends the request head of Request without reading the
  // answer (ReadStatus reads it), so that several can wait for the server
  // at once.
  bool SendRequest(const std::string& method, const std::string& path, const std::vector<std::string>& fields,
                   bool upgrade) {
    if (!Connect()) return false;
    std::string head = method + " " + path + " HTTP/1.1\r\n";
    for (const std::string& field : fields) head += field + "\r\n";
    if (upgrade) {
      head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    head += "\r\n";
    return SendAll(head);
  }

  // The HTTP status of the answer to a request head sent before (0 when
  // none came). After 101 the connection stays for frames.
  int ReadStatus() {
    // The answer's head, byte by byte so that no frame after it is eaten.
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      if (recv(fd_, &c, 1, 0) != 1) break;
      answer.push_back(c);
    }
    head_ = answer;
    if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    const int status = std::stoi(answer.substr(9, 3));
    if (status != 101) {
      // The rest is the body, up to the server's close.
      body_.clear();
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) body_.append(buffer, static_cast<size_t>(n));
    }
    return status;
  }

  // Connects with the fields a page on origin would send.
  int Open(const std::string& origin) {
    if (!SendOpen(origin)) return 0;
    return ReadStatus();
  }
  // Sends the request of Open without reading the answer.
  bool SendOpen(const std::string& origin) {
    const std::string host = ipv6_ ? "[::1]:" : "127.0.0.1:";
    return SendRequest("GET", "/", {"Host: " + host + std::to_string(port_), "Origin: " + origin}, true);
  }

  bool SendText(const std::string& text) { return SendFrame(0x1, text); }

  // The next text frame; nothing when the server closed (closeCode() tells why).
  std::optional<std::string> ReadText() {
    for (;;) {
      std::optional<std::pair<int, std::string>> frame = ReadFrame();
      if (!frame) return std::nullopt;
      if (frame->first == 0x8) {
        const std::string& payload = frame->second;
        closeCode_ = payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : 1005;
        return std::nullopt;
      }
      if (frame->first == 0x1) return std::move(frame->second);
    }
  }

  // The next frame of any kind: its opcode and payload.
  std::optional<std::pair<int, std::string>> ReadFrame() {
    uint8_t head[2];
    if (!ReadAll(head, 2)) return std::nullopt;
    const int opcode = head[0] & 0x0F;
    uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      uint8_t ext[2];
      if (!ReadAll(ext, 2)) return std::nullopt;
      length = (static_cast<uint64_t>(ext[0]) << 8) | ext[1];
    } else if (length == 127) {
      uint8_t ext[8];
      if (!ReadAll(ext, 8)) return std::nullopt;
      length = 0;
      for (uint8_t b : ext) length = (length << 8) | b;
    }
    std::string payload(length, '\0');
    if (length > 0 && !ReadAll(reinterpret_cast<uint8_t*>(payload.data()), length)) return std::nullopt;
    return std::make_pair(opcode, std::move(payload));
  }

  // One frame as given: fin bit, opcode, masked or not (pages mask theirs).
  bool SendFrame(int opcode, const std::string& payload, bool fin = true, bool masked = true) {
    return SendRaw(Frame(opcode, payload, fin, masked));
  }
  // The bytes of such a frame, announcing `length` (the payload's size when
  // not given) whatever the payload holds.
  static std::string Frame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
                           std::optional<uint64_t> announced = std::nullopt) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint8_t maskBit = masked ? 0x80 : 0;
    const uint64_t length = announced.value_or(payload.size());
    if (length < 126) {
      frame.push_back(static_cast<char>(maskBit | length));
    } else if (length < 65536) {
      frame.push_back(static_cast<char>(maskBit | 126));
      frame.push_back(static_cast<char>(length >> 8));
      frame.push_back(static_cast<char>(length & 0xFF));
    } else {
      frame.push_back(static_cast<char>(maskBit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (!masked) return frame + payload;
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const size_t at = frame.size();
    frame.resize(at + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
  }
  // Bytes as they are; false once the server has closed the connection.
  bool SendRaw(const std::string& data) { return SendAll(data); }

  // The connection's receive buffer, set before it connects: a small one
  // leaves what the page does not read with the server.
  void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  // Waits up to `ms` for bytes (or the end) to read.
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  // Sends a request and returns the next frame that is not an event; the
  // events read meanwhile are kept in events().
  QJsonObject Call(const QJsonObject& request) {
    if (!SendText(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString())) return {};
    return NextAnswer();
  }
  QJsonObject NextAnswer() {
    for (;;) {
      const std::optional<std::string> text = ReadText();
      if (!text) return {};
      const QJsonObject frame = QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object();
      if (frame.contains("event")) {
        events_.push_back(frame);
        continue;
      }
      return frame;
    }
  }

  // Ends the session as a browser does: a close frame, then the socket.
  void Close() {
    if (fd_ < 0) return;
    SendFrame(0x8, std::string("\x03\xe8", 2));
    shutdown(fd_, SHUT_WR);
    char buffer[256];
    while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd_);
    fd_ = -1;
  }

  const std::string& body() const { return body_; }
  int closeCode() const { return closeCode_; }
  const std::vector<QJsonObject>& events() const { return events_; }

 private:
  bool Connect() {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer_ > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    // A guard against a hung test, not a timing check: ctest ends it anyway.
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (ipv6_) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port_);
      address.sin6_addr = in6addr_loopback;
      return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadAll(uint8_t* into, uint64_t length) {
    uint64_t got = 0;
    while (got < length) {
      const ssize_t n = recv(fd_, into + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<uint64_t>(n);
    }
    return true;
  }
  uint16_t port_;
  bool ipv6_;
  int fd_ = -1;
  std::string head_;
  std::string body_;
  int closeCode_ = 0;
  int receiveBuffer_ = 0;
  std::vector<QJsonObject> events_;
};

}  // namespace bridge_test

#endif
