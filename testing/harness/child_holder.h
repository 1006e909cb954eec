// A child process that takes something processes share (a named mutex, a
// login hold, a file lock), reports whether it got it, and then keeps it
// until the parent tells it what to do: give it back and exit with the
// outcome of that, exit without giving it back, or be killed holding it, as
// a crash would leave it.
#ifndef VELK_TESTING_HARNESS_CHILD_HOLDER_H
#define VELK_TESTING_HARNESS_CHILD_HOLDER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Gives back what the child took; its exit status (0: given back). Empty
// when the child took nothing.
using GiveBack = std::function<int()>;

class ChildHolder {
 public:
  // `take` runs in the child and returns how to give back what it took.
  template <class Take>
  explicit ChildHolder(Take take) {
    int ready[2];
    int control[2];
    if (pipe(ready) != 0 || pipe(control) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(control[1]);
      const GiveBack giveBack = take();
      const char result = giveBack ? 'H' : 'F';
      if (write(ready[1], &result, 1) != 1) _exit(3);
      char how = 0;
      if (read(control[0], &how, 1) != 1) _exit(4);
      _exit(how == 'R' ? giveBack() : 0);
    }
    close(ready[1]);
    close(control[0]);
    control_ = control[1];
    char result = 0;
    held_ = pid_ > 0 && read(ready[0], &result, 1) == 1 && result == 'H';
    close(ready[0]);
  }
  ~ChildHolder() {
    if (pid_ > 0) killAndReap();
    if (control_ >= 0) close(control_);
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool held() const { return held_; }

  // Lets it give back what it took and exit; its exit status.
  int releaseAndReap() { return tell('R'); }
  // Lets it exit without giving anything back; its exit status.
  int exitAndReap() { return tell('X'); }
  void killAndReap() {
    kill(pid_, SIGKILL);
    reap();
  }

 private:
  int tell(char how) {
    if (write(control_, &how, 1) != 1) return -1;
    return reap();
  }
  int reap() {
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int control_ = -1;
  bool held_ = false;
};

#endif
