// The Qt loop of a bridge fuzz target, served until what the input waits
// for has come; one that does not come in time is a finding (abort).
#ifndef TESSMOOR_APP_BRIDGE_FUZZ_SERVE_LOOP_H
#define TESSMOOR_APP_BRIDGE_FUZZ_SERVE_LOOP_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

namespace bridge_fuzz {

inline constexpr qint64 kServeLimitMs = 10000;

// waitForEvents: what is waited for comes with an event of the loop's;
// else (a state of the kernel's) the loop is run without waiting.
template <typename Done>
void ServeUntil(Done done, const char* what, bool waitForEvents = true) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > kServeLimitMs) {
      std::fprintf(stderr, "fuzz: no %s\n", what);
      abort();
    }
    if (waitForEvents) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 20);
    } else {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
  }
}

}  // namespace bridge_fuzz

#endif
