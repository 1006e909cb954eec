// SIGTERM and SIGINT as a readable descriptor, so that the serve loop can
// wait for the socket and for a stop request in one poll.
#pragma once

#include "unique_fd.h"

namespace tokensim::cli {

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT for the process and opens a signalfd for them.
  // They stay blocked afterwards: a second stop request during shutdown must
  // not kill the program before it has saved the token.
  StopSignals();

  bool valid() const { return static_cast<bool>(fd_); }
  // Readable once a stop signal is pending.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace tokensim::cli
