// Test harness: a private slapd on a free loopback port, with a tiny
// configuration (core schema, back_mdb, suffix "O=Test", read access for
// everyone) and entries loaded with slapadd. Started in the foreground as
// our child and stopped by its pid; the system's slapd is never used.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_TESTS_SLAPD_SERVER_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_TESTS_SLAPD_SERVER_H

#include "foundation/testkit/openssl_cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessmoor::testkit {

// A loopback port nobody listens on right now.
inline uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

inline bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// One LDIF binary attribute line.
inline std::string LdifBinary(const std::string& attribute, const Bytes& value) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = attribute + ";binary:: ";
  size_t i = 0;
  for (; i + 2 < value.size(); i += 3) {
    const uint32_t n = (value[i] << 16) | (value[i + 1] << 8) | value[i + 2];
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (i + 1 == value.size()) {
    const uint32_t n = value[i] << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == value.size()) {
    const uint32_t n = (value[i] << 16) | (value[i + 1] << 8);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out + "\n";
}

class SlapdServer {
 public:
  ~SlapdServer() { Stop(); }

  // Loads the LDIF (after the "O=Test" entry) into a new database in dir
  // and starts slapd on port.
  bool Start(const std::string& dir, uint16_t port, const std::string& ldif) {
    dir_ = dir;
    port_ = port;
    std::filesystem::create_directories(dir + "/db");
    WriteText(dir + "/slapd.conf",
              "include /etc/ldap/schema/core.schema\n"
              "pidfile " + dir + "/slapd.pid\n"
              "argsfile " + dir + "/slapd.args\n"
              "modulepath /usr/lib/ldap\n"
              "moduleload back_mdb\n"
              "database mdb\n"
              "maxsize 10485760\n"
              "suffix \"O=Test\"\n"
              "directory " + dir + "/db\n"
              "access to * by * read\n");
    WriteText(dir + "/data.ldif", "dn: O=Test\nobjectClass: organization\no: Test\n\n" + ldif);
    if (!Sh(dir, "/usr/sbin/slapadd -f slapd.conf -l data.ldif")) return false;
    return Run();
  }

  // Starts the same database again (after Stop).
  bool Run() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = dir_ + "/slapd.log";
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)out;
      (void)err;
      const std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
      const std::string conf = dir_ + "/slapd.conf";
      execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 100; ++i) {  // up to 10 s for slapd to listen
      if (PortAccepts(port_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tessmoor::testkit

#endif
