// Another process holding "Global\PEMBERXMUTEX" (the mutex_holder helper):
// it holds the mutex until its stdin is closed, or until it is killed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

extern char** environ;

namespace skftest {

class HolderProcess {
 public:
  // Starts the helper and waits until it reports that it holds the mutex;
  // holding() is false when it could not.
  HolderProcess() {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string path = MUTEX_HOLDER;
    std::array<char*, 2> argv{path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    stdin_ = toChild[1];
    char said[5] = {};
    std::size_t got = 0;
    while (pid_ > 0 && got < 5) {
      ssize_t n = ::read(fromChild[0], said + got, 5 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fromChild[0]);
    holding_ = got == 5 && std::string(said, 5) == "held\n";
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess() { Finish(); }

  bool holding() const { return holding_; }

  // Lets it release the mutex and end; its exit status.
  int Finish() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    return Reap();
  }
  // Kills it while it holds the mutex.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Reap();
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

 private:
  int Reap() {
    int status = 0;
    if (pid_ > 0) {
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool holding_ = false;
};

}  // namespace skftest
