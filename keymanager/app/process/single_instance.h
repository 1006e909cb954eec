// One key manager per user and system root. The first start holds a lock
// (flock) on a file in the user's runtime folder ($XDG_RUNTIME_DIR) and
// listens on a socket beside it; a later start finds the lock taken, tells
// the first to bring its window forward through the socket, and ends.
// Names carry a digest of the system root, so instances of other roots
// never meet.
#ifndef TESSMOOR_APP_PROCESS_SINGLE_INSTANCE_H
#define TESSMOOR_APP_PROCESS_SINGLE_INSTANCE_H

#include "foundation/support/unique_fd.h"

#include <memory>
#include <string>

namespace tessmoor::app {

class SingleInstance {
 public:
  enum class Outcome {
    First,       // this process is the one instance
    HandedOver,  // another one runs and was told to show its window
    Failed,      // neither (no runtime folder, or the other did not answer)
  };

  // The lock's path (the socket's is the same with ".sock").
  static std::string LockPath();

  // On First, instance holds the lock until it is destroyed.
  static Outcome Acquire(std::unique_ptr<SingleInstance>& instance);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Readable when a later start has handed over (for the event loop).
  int listenFd() const { return listen_.get(); }
  // Accepts the pending hand-overs without waiting; true when one asked
  // for the window.
  bool TakeHandOver();

 private:
  SingleInstance(UniqueFd lock, UniqueFd listen, std::string socketPath);

  UniqueFd lock_;
  UniqueFd listen_;
  std::string socketPath_;
};

}  // namespace tessmoor::app

#endif
