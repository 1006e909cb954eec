// Another program on its own pipes, with this process's environment: a test
// sends it one line at a time and reads its answers line by line, so that
// several programs can be driven step by step.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace halvextest {

class PeerProgram {
 public:
  explicit PeerProgram(std::vector<std::string> words) {
    int in[2];
    int out[2];
    if (words.empty() || pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~PeerProgram() {
    if (to_ != nullptr) fclose(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ != nullptr) fclose(from_);
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one line without waiting for an answer.
  void send(const std::string& line) {
    if (to_ == nullptr) return;
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
  }
  // The next line it answers ("" when the program ended).
  std::string answer() {
    if (from_ == nullptr) return "";
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Sends one line; its answer line.
  std::string operator()(const std::string& line) {
    send(line);
    return answer();
  }
  // Sends `line` (exit, crash) and waits for the end; the wait status.
  int endWith(const std::string& line) {
    (*this)(line);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace halvextest
