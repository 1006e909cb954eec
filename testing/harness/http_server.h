// Test fixture: testing/harness/http_server.py on a free loopback port,
// serving a folder under /files/ and failure answers under /case/. Started
// by the test with Debian's python3 (a "python3" found on the PATH may be a
// version manager's shell shim that takes seconds to start), stopped by its
// pid. Its standard input is a pipe whose other end only this object holds:
// when the test process ends without the destructor (a time-out kills it),
// the server sees the end of its input and ends too.
#ifndef VELK_TESTING_HARNESS_HTTP_SERVER_H
#define VELK_TESTING_HARNESS_HTTP_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern char** environ;

namespace velk::testing {

class HttpServer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // folder: what /files/ serves. VELK_SOURCE_DIR comes from velk_gtest. A
  // fixed port only inside a private network namespace; log: a file that
  // receives each request's path and query.
  explicit HttpServer(const std::string& folder, int port = 0, const std::string& log = "") {
    // Close-on-exec, so that no other child (a second server, a tool the
    // test runs) holds either end: dup2 clears it on the server's copies.
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const std::string script = std::string(VELK_SOURCE_DIR) + "/testing/harness/http_server.py";
    const std::string portText = std::to_string(port);
    const char* argv[] = {kPython, script.c_str(), folder.c_str(), portText.c_str(),
                          log.empty() ? nullptr : log.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      close(in[1]);
      return;
    }
    input_ = in[1];
    // The server's first line is its port.
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = read(out[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      line += c;
    }
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~HttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the server's standard input
  int port_ = 0;
};

}  // namespace velk::testing

#endif
