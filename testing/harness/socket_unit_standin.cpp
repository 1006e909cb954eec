/* socket-unit-standin: what a systemd socket unit does, for tests on a
 * machine where systemd does not run.
 *
 *   socket-unit-standin [--accept] --listen ADDRESS [--listen ADDRESS ...] -- PROGRAM [ARG ...]
 *
 * ADDRESS is "127.0.0.1:PORT", "[::1]:PORT" or the path of a unix socket
 * (made 0600, removed at the end). The program gets its sockets as a unit
 * hands them over: from fd 3, with LISTEN_FDS and LISTEN_PID set.
 * - Without --accept (Accept=no): on the first connection the program is
 *   started with the listening sockets; while it runs they are its own; once
 *   it has ended, the next connection starts it again.
 * - With --accept (Accept=yes): each connection is accepted and a program
 *   started for it, the connection as its fd 3.
 * stdout: "listening" once every socket listens, "started PID" and
 * "ended PID CODE" (CODE -1: by a signal) for each run. SIGTERM or SIGINT
 * ends it, its running programs first (SIGTERM, then waited for). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Above any descriptor a started program is handed.
constexpr int kHighFd = 100;

int gSignalPipe[2] = {-1, -1};

void OnSignal(int number) {
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A listening socket for address, moved above the handed-over range; -1
// with a message on failure.
int Listen(const std::string& address, std::vector<std::string>& unixPaths) {
  int fd = -1;
  if (address.front() == '/') {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (address.size() >= sizeof un.sun_path) return -1;
    std::memcpy(un.sun_path, address.c_str(), address.size() + 1);
    unlink(address.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || chmod(address.c_str(), 0600) != 0) {
      std::perror(address.c_str());
      return -1;
    }
    unixPaths.push_back(address);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = address.substr(0, colon);
    const int port = std::atoi(address.c_str() + colon + 1);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return -1;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return -1;
      length = sizeof *v4;
    }
    fd = socket(storage.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && storage.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      std::perror(address.c_str());
      return -1;
    }
  }
  if (listen(fd, 64) != 0) return -1;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  close(fd);
  return high;
}

// Starts the program with fds as its 3, 4, ...; its pid, or -1.
pid_t Start(char** program, const std::vector<int>& fds) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (dup2(fds[i], 3 + static_cast<int>(i)) < 0) _exit(127);
  }
  setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(program[0], program);
  std::perror(program[0]);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  bool accepting = false;
  std::vector<std::string> addresses;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (std::strcmp(argv[at], "--accept") == 0) {
      accepting = true;
    } else if (std::strcmp(argv[at], "--listen") == 0 && at + 1 < argc) {
      addresses.emplace_back(argv[++at]);
    } else {
      break;
    }
  }
  if (at >= argc - 1 || std::strcmp(argv[at], "--") != 0 || addresses.empty()) {
    std::fprintf(stderr, "usage: socket-unit-standin [--accept] --listen ADDRESS ... -- PROGRAM [ARG ...]\n");
    return 2;
  }
  char** program = argv + at + 1;

  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGCHLD, &action, nullptr);

  std::vector<std::string> unixPaths;
  std::vector<int> listeners;
  for (const std::string& address : addresses) {
    const int fd = Listen(address, unixPaths);
    if (fd < 0) return 1;
    listeners.push_back(fd);
  }
  Say("listening");

  std::set<pid_t> running;
  bool stopping = false;
  while (!stopping || !running.empty()) {
    std::vector<pollfd> watched{{gSignalPipe[0], POLLIN, 0}};
    // Without --accept the sockets are the program's while it runs.
    if (!stopping && (accepting || running.empty())) {
      for (const int fd : listeners) watched.push_back({fd, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return 1;
    if ((watched[0].revents & POLLIN) != 0) {
      char signals[16];
      ssize_t n;
      while ((n = read(gSignalPipe[0], signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (signals[i] != SIGCHLD && !stopping) {
            stopping = true;
            for (const pid_t pid : running) kill(pid, SIGTERM);
          }
        }
      }
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        running.erase(pid);
        Say("ended " + std::to_string(pid) + " " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
      }
      continue;
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      if (accepting) {
        const int connection = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const pid_t pid = Start(program, {connection});
        close(connection);
        if (pid > 0) {
          running.insert(pid);
          Say("started " + std::to_string(pid));
        }
      } else {
        const pid_t pid = Start(program, listeners);
        if (pid > 0) {
          running.insert(pid);
          Say("started " + std::to_string(pid));
        }
        break;
      }
    }
  }
  for (const std::string& path : unixPaths) unlink(path.c_str());
  return 0;
}
