/*
 * Blocks SIGTERM and SIGINT, then opens a signalfd for them; if blocking fails, fd_ stays empty
 * and valid() is false.
 */
#include "stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace tokensim::cli {

StopSignals::StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return;
  fd_ = UniqueFd(signalfd(-1, &stop, SFD_CLOEXEC));
}

}  // namespace tokensim::cli
