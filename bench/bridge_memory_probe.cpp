// bridge_memory_probe: the peak resident size of the page bridge under
// floods of large page messages.
//
// Each flood runs against a bridge of its own in a child process (so that
// what the clients hold is not counted); the child's peak resident size
// (VmHWM) is read once every client has its answers, and printed as a
// table. The floods:
//   site-large  16 sessions of one trusted site, one 180 MiB message each
//   page-large  16 sessions of the configured page, one 180 MiB message each
//   three-32    3 page sessions, 10 calls of 32 MiB each, sent back to back
//   dialog-32   the same 3 x 10 x 32 MiB while the page's first call holds a
//               dialog open, released once everything was sent
//   mixed       a dialog held, 16 site sessions x 180 MiB and 3 page
//               sessions x 10 x 32 MiB at once
// Messages are typelib requests padded to size; every message is answered
// (served, or refused as "too many calls waiting", or the session closed).
//
// And floods of pages that send without reading, or stall, while another
// page of the configured origin makes one call (a session opened for it
// before the flood, or after it for stalled-headers); the time until that
// call is answered is printed with the peak:
// (the flooding page's receive buffer is 4 KiB, so what it does not read
// stays with the bridge or the kernel's send buffer):
//   pings-unread    one page session sends 2,000,000 pings (34-byte payloads),
//                   reads nothing
//   tiny-unread     one page session sends 300,000 tiny requests, reads nothing
//   stalled-headers 16 sessions of a trusted site and 16 of the page each send
//                   the header of a 180 MiB text frame and nothing more; the
//                   call needs a new session of the page
// A flooding page sends for at most 60 s (its sends block once the bridge
// stops reading it); the call is waited for 120 s at most.
//
// Run by hand from the build folder:
//   cmake --build build --target bridge_memory_probe
//   build/bench/bridge_memory_probe [flood...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/bridge_server.h"
#include "app/bridge/origin_gate.h"
#include "app/script/script_classes.h"
#include "app/script/script_object.h"
#include "velk/registry.h"

namespace {

using namespace tessmoor;

constexpr char kPage[] = "http://velk.test:11113";
constexpr char kSite[] = "http://site.test";
constexpr size_t kMiB = 1024 * 1024;

// The child: a bridge serving until killed. EnumDevices holds a dialog's
// loop open until a byte arrives on releaseFd.
[[noreturn]] void ServeBridge(int portFd, int releaseFd, const std::string& root) {
  setenv("VELK_ROOT", root.c_str(), 1);
  VELK_HKEY key = nullptr;
  const std::string domain = std::string(bridge::kZoneMapKey) + "\\Domains\\site.test";
  velk_reg_create_key(VELK_HKEY_CURRENT_USER, domain.c_str(), VELK_KEY_ALL_ACCESS, &key);
  const uint8_t trusted[4] = {2, 0, 0, 0};
  velk_reg_set_value(key, "*", VELK_REG_DWORD, trusted, 4);
  velk_reg_close_key(key);

  int argc = 1;
  char name[] = "bridge_memory_probe";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  velk::ObjectCount count;
  bridge::BridgeOptions options;
  options.port = 0;
  options.pageOrigin = bridge::ParseWebOrigin(kPage);
  options.create = [&count, releaseFd](std::string_view progId, bridge::SessionId, velk::ComPtr<IDispatch>& out) {
    const script::ScriptClass* cls = script::FindClassByProgId(progId);
    if (cls == nullptr) return script::CO_E_CLASSSTRING;
    out = script::CreateScriptObject(*cls, count, [releaseFd](const velk::MemberSpec& member, velk::CallFrame&) {
      if (member.name != "EnumDevices") return E_NOTIMPL;
      QEventLoop dialog;
      QSocketNotifier release(releaseFd, QSocketNotifier::Read);
      QObject::connect(&release, &QSocketNotifier::activated, &dialog, &QEventLoop::quit);
      dialog.exec();
      char byte;
      (void)!read(releaseFd, &byte, 1);
      return S_OK;
    });
    return S_OK;
  };
  bridge::Bridge pageBridge(options);
  std::string error;
  if (!pageBridge.Start(error)) {
    std::fprintf(stderr, "bridge: %s\n", error.c_str());
    _exit(1);
  }
  const uint16_t port = pageBridge.port();
  (void)!write(portFd, &port, sizeof port);
  app.exec();
  _exit(0);
}

// A page's connection from a raw socket, sending large frames in pieces.
class Page {
 public:
  // receiveBuffer: the socket's receive buffer, when given (a page that
  // reads nothing then leaves what it is sent with the bridge).
  Page(uint16_t port, const std::string& origin, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!SendAll(head.data(), head.size())) return;
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) answer.push_back(c);
    open_ = answer.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  ~Page() { close(fd_); }
  bool open() const { return open_; }
  const std::string& last() const { return last_; }

  // A text frame {"id":id,"op":"typelib","pad":"x..."} of about `bytes`,
  // masked with a zero key so the pad is sent from one shared buffer.
  bool SendPadded(int id, size_t bytes) {
    const std::string start = R"({"id":)" + std::to_string(id) + R"(,"op":"typelib","pad":")";
    const std::string end = "\"}";
    const uint64_t length = bytes;
    const size_t pad = bytes - start.size() - end.size();
    std::string head;
    head.push_back(static_cast<char>(0x81));
    head.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
    head.append(4, '\0');
    head += start;
    if (!SendAll(head.data(), head.size())) return false;
    static const std::string chunk(kMiB, 'x');
    for (size_t sent = 0; sent < pad;) {
      const size_t n = std::min(chunk.size(), pad - sent);
      if (!SendAll(chunk.data(), n)) return false;
      sent += n;
    }
    return SendAll(end.data(), end.size());
  }
  // Frames sent as fast as the bridge takes them, without reading, for at
  // most `seconds`; how many went (fewer when the bridge stopped reading
  // or closed the connection).
  long Flood(const std::string& frame, long count, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string batch;
    for (int i = 0; i < 1024; ++i) batch += frame;
    const size_t total = static_cast<size_t>(count) * frame.size();
    size_t bytes = 0;
    while (bytes < total && std::chrono::steady_clock::now() < end) {
      const size_t offset = bytes % batch.size();
      const ssize_t n = send(fd_, batch.data() + offset, std::min(batch.size() - offset, total - bytes),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      bytes += static_cast<size_t>(n);
    }
    return static_cast<long>(bytes / frame.size());
  }
  // The header of a masked text frame of `length` bytes, and nothing more.
  bool SendHeaderOnly(uint64_t length) {
    std::string head;
    head.push_back(static_cast<char>(0x81));
    head.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
    head.append(4, '\0');
    return SendAll(head.data(), head.size());
  }
  static std::string Masked(int opcode, const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    frame.push_back(static_cast<char>(0x80 | text.size()));
    frame.append(4, '\0');
    return frame + text;
  }
  // Waits for readable bytes for at most `seconds`.
  bool Readable(int seconds) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, seconds * 1000) > 0;
  }
  bool SendSmall(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    frame.push_back(static_cast<char>(0x80 | text.size()));
    frame.append(4, '\0');
    frame += text;
    return SendAll(frame.data(), frame.size());
  }
  // Reads frames until `answers` text frames came or the bridge closed.
  // Counts refusals.
  void ReadAnswers(int answers, std::atomic<int>& refused) {
    for (int got = 0; got < answers;) {
      uint8_t head[2];
      if (!ReadAll(head, 2)) return;
      uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        uint8_t ext[8];
        const int n = length == 126 ? 2 : 8;
        if (!ReadAll(ext, n)) return;
        length = 0;
        for (int i = 0; i < n; ++i) length = (length << 8) | ext[i];
      }
      std::string payload(length, '\0');
      if (length > 0 && !ReadAll(reinterpret_cast<uint8_t*>(payload.data()), length)) return;
      if ((head[0] & 0x0F) == 0x8) return;
      if ((head[0] & 0x0F) != 0x1) continue;
      if (payload.find("\"error\"") != std::string::npos) ++refused;
      last_ = std::move(payload);
      ++got;
    }
  }

 private:
  bool SendAll(const char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadAll(uint8_t* into, uint64_t length) {
    for (uint64_t got = 0; got < length;) {
      const ssize_t n = recv(fd_, into + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<uint64_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool open_ = false;
  std::string last_;
};

long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A bridge serving in a child process of its own (ServeBridge) for one
// flood, with a private system root; killed and cleaned up when it goes.
struct ChildBridge {
  ChildBridge() {
    root = (std::filesystem::temp_directory_path() / "velk-probe-XXXXXX").string();
    if (pipe(portPipe) != 0 || pipe(release) != 0 || mkdtemp(root.data()) == nullptr) return;
    child = fork();
    if (child == 0) ServeBridge(portPipe[1], release[0], root);
    (void)!read(portPipe[0], &port, sizeof port);
  }
  ~ChildBridge() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    for (int fd : {portPipe[0], portPipe[1], release[0], release[1]}) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ChildBridge(const ChildBridge&) = delete;
  ChildBridge& operator=(const ChildBridge&) = delete;
  int portPipe[2] = {-1, -1};
  int release[2] = {-1, -1};
  std::string root;
  pid_t child = -1;
  uint16_t port = 0;
};

struct Flood {
  const char* name;
  int siteLarge;      // site sessions with one 180 MiB message
  int pageLarge;      // page sessions with one 180 MiB message
  int pageSessions;   // page sessions with `calls` messages of 32 MiB
  int calls;
  bool dialog;        // a page's call holds a dialog meanwhile
};

struct Outcome {
  long peakKiB = 0;
  int messages = 0;
  int refused = 0;
  int sessionsRefused = 0;
};

Outcome Run(const Flood& flood) {
  const ChildBridge bridge;
  if (bridge.child <= 0) return {};
  const uint16_t port = bridge.port;

  Outcome outcome;
  std::atomic<int> refused{0};
  std::atomic<int> sessionsRefused{0};
  std::unique_ptr<Page> dialog;
  if (flood.dialog) {
    dialog = std::make_unique<Page>(port, kPage);
    dialog->SendSmall(R"({"id":1,"op":"create","progId":"Tessmoor.VELKDeviceEnum"})");
    std::atomic<int> none{0};
    dialog->ReadAnswers(1, none);
    const std::string& created = dialog->last();
    const size_t at = created.find("\"object\":");
    const std::string handle = at == std::string::npos ? "0" : created.substr(at + 9, created.find_first_of(",}", at) - at - 9);
    dialog->SendSmall(R"({"id":2,"op":"invoke","object":)" + handle + R"(,"dispid":1,"kind":"method","args":[0]})");
  }
  std::vector<std::thread> clients;
  std::atomic<int> sending{0};
  auto large = [&](const char* origin) {
    ++sending;
    clients.emplace_back([&, origin] {
      Page page(port, origin);
      if (!page.open()) {
        ++sessionsRefused;
        --sending;
        return;
      }
      page.SendPadded(1, 180 * kMiB);
      --sending;
      page.ReadAnswers(1, refused);
    });
  };
  for (int i = 0; i < flood.siteLarge; ++i) large(kSite);
  for (int i = 0; i < flood.pageLarge; ++i) large(kPage);
  for (int s = 0; s < flood.pageSessions; ++s) {
    ++sending;
    clients.emplace_back([&] {
      Page page(port, kPage);
      if (!page.open()) {
        ++sessionsRefused;
        --sending;
        return;
      }
      for (int c = 0; c < flood.calls; ++c) page.SendPadded(c + 1, 32 * kMiB);
      --sending;
      page.ReadAnswers(flood.calls, refused);
    });
  }
  outcome.messages = flood.siteLarge + flood.pageLarge + flood.pageSessions * flood.calls;
  if (dialog) {
    while (sending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)!write(bridge.release[1], "r", 1);
    std::atomic<int> none{0};
    dialog->ReadAnswers(1, none);
  }
  for (std::thread& client : clients) client.join();
  outcome.peakKiB = PeakKiB(bridge.child);
  outcome.refused = refused;
  outcome.sessionsRefused = sessionsRefused;
  return outcome;
}

struct Burst {
  const char* name;
  const char* frame;  // sent again and again; nullptr: stalled headers
  long count;
};

struct BurstOutcome {
  long peakKiB = 0;
  long sent = 0;
  double answeredAfter = -1;  // seconds; -1: not within the wait
};

BurstOutcome RunBurst(const Burst& burst) {
  const ChildBridge bridge;
  if (bridge.child <= 0) return {};
  const uint16_t port = bridge.port;

  BurstOutcome outcome;
  const std::string call = R"({"id":7,"op":"typelib"})";
  auto answered = [&](Page& page, std::chrono::steady_clock::time_point from) {
    std::atomic<int> none{0};
    page.ReadAnswers(1, none);
    if (page.last().find("\"id\":7") != std::string::npos) {
      outcome.answeredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }
  };
  std::vector<std::unique_ptr<Page>> held;
  if (burst.frame != nullptr) {
    Page other(port, kPage);
    Page flooder(port, kPage, 4096);
    std::thread flood([&] { outcome.sent = flooder.Flood(Page::Masked(burst.frame[0], burst.frame + 1), burst.count, 60); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto from = std::chrono::steady_clock::now();
    other.SendSmall(call);
    if (other.Readable(120)) answered(other, from);
    flood.join();
    outcome.peakKiB = PeakKiB(bridge.child);
  } else {
    for (const char* origin : {kSite, kPage}) {
      for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<Page>(port, origin));
        if (held.back()->open()) held.back()->SendHeaderOnly(180 * kMiB);
      }
    }
    outcome.sent = static_cast<long>(held.size());
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < std::chrono::seconds(120)) {
      Page page(port, kPage);
      if (page.open()) {
        page.SendSmall(call);
        if (page.Readable(120)) answered(page, from);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    outcome.peakKiB = PeakKiB(bridge.child);
  }
  return outcome;
}

// Every flood when none is named, else those named.
bool Wanted(int argc, char** argv, const char* name) {
  bool wanted = argc < 2;
  for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], name) == 0;
  return wanted;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Flood> floods = {
      {"site-large", 16, 0, 0, 0, false},
      {"page-large", 0, 16, 0, 0, false},
      {"three-32", 0, 0, 3, 10, false},
      {"dialog-32", 0, 0, 3, 10, true},
      {"mixed", 16, 0, 3, 10, true},
  };
  std::printf("| flood | peak resident MB | messages | refused | sessions refused |\n|---|---|---|---|---|\n");
  for (const Flood& flood : floods) {
    if (!Wanted(argc, argv, flood.name)) continue;
    const Outcome outcome = Run(flood);
    std::printf("| %s | %ld | %d | %d | %d |\n", flood.name, outcome.peakKiB / 1024, outcome.messages,
                outcome.refused, outcome.sessionsRefused);
    std::fflush(stdout);
  }
  // The first byte of a frame given is its opcode, the rest its payload.
  const std::vector<Burst> bursts = {
      {"pings-unread", "\x09ping ping ping ping ping ping ping", 2000000},
      {"tiny-unread", "\x01{\"id\":1}", 300000},
      {"stalled-headers", nullptr, 0},
  };
  std::printf("\n| flood | peak resident MB | frames or sessions sent | other page answered after s |\n|---|---|---|---|\n");
  for (const Burst& burst : bursts) {
    if (!Wanted(argc, argv, burst.name)) continue;
    const BurstOutcome outcome = RunBurst(burst);
    if (outcome.answeredAfter < 0) {
      std::printf("| %s | %ld | %ld | not within 120 |\n", burst.name, outcome.peakKiB / 1024, outcome.sent);
    } else {
      std::printf("| %s | %ld | %ld | %.2f |\n", burst.name, outcome.peakKiB / 1024, outcome.sent, outcome.answeredAfter);
    }
    std::fflush(stdout);
  }
  return 0;
}
