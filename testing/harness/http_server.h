// Test fixture: testing/harness/http_server.py on a free loopback port,
// serving a folder under /files/ and failure answers under /case/. Started
// by the test, stopped by its pid.
#ifndef VELK_TESTING_HARNESS_HTTP_SERVER_H
#define VELK_TESTING_HARNESS_HTTP_SERVER_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace velk::testing {

class HttpServer {
 public:
  // folder: what /files/ serves. VELK_SOURCE_DIR comes from velk_gtest. A
  // fixed port only inside a private network namespace; log: a file that
  // receives each request's path and query.
  explicit HttpServer(const std::string& folder, int port = 0, const std::string& log = "") {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(VELK_SOURCE_DIR) + "/testing/harness/http_server.py";
    const std::string portText = std::to_string(port);
    const char* argv[] = {"python3", script.c_str(), folder.c_str(), portText.c_str(),
                          log.empty() ? nullptr : log.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // The server's first line is its port.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~HttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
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
  int port_ = 0;
};

}  // namespace velk::testing

#endif
