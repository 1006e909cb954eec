// Waiting for readers: insertion and removal, the PnP pseudo-reader, the
// time-out and SCardCancel.
#include <atomic>
#include <chrono>
#include <thread>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

// The PnP pseudo-reader's name as a C literal, \\?PnP?\Notification. Its event state carries the
// reader count in the high 16 bits.
constexpr const char* kPnp = "\\\\?PnP?\\Notification";

// Only the name and the known state are set. The zeroed event state and ATR length start empty.
SCARD_READERSTATE readerState(const char* reader, DWORD current) {
  SCARD_READERSTATE state{};
  state.szReader = reader;
  state.dwCurrentState = current;
  return state;
}

TEST_F(SimTest, FirstCallReportsTheCurrentStates) {
  sim.insert(kReader);
  sim.insert("Other Reader 00 00");
  const SCARDCONTEXT c = context();
  SCARD_READERSTATE states[] = {
      readerState(kReader, SCARD_STATE_UNAWARE),
      readerState("QMX CCID KEY 0 01 00", SCARD_STATE_UNAWARE),
      readerState(kPnp, SCARD_STATE_UNAWARE),
  };
  // A time-out of 0 polls once. The second entry names a reader that was never inserted, so it
  // comes back UNKNOWN | EMPTY, and the PnP count is 2.
  ASSERT_EQ(SCardGetStatusChange(c, 0, states, 3), SCARD_S_SUCCESS);

  EXPECT_EQ(states[0].dwEventState, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
  const auto atr = tokensim::Card::atr();
  EXPECT_EQ(Bytes(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), Bytes(atr.begin(), atr.end()));
  EXPECT_EQ(states[1].dwEventState,
            static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  EXPECT_EQ(states[2].dwEventState >> 16, 2u);  // the reader count

  // Nothing differs from what the caller now knows: the time-out.
  for (auto& state : states) state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  EXPECT_EQ(SCardGetStatusChange(c, 0, states, 3), SCARD_E_TIMEOUT);
  // A context value that was never established is rejected.
  EXPECT_EQ(SCardGetStatusChange(c + 1000, 0, states, 3), SCARD_E_INVALID_HANDLE);
}

// One thread waits without a time-out while the test changes the folder.
TEST_F(SimTest, WaitSeesInsertionAndRemoval) {
  const SCARDCONTEXT c = context();
  struct Step {
    const char* what;
    bool insert;  // else remove
    const char* reader;
    DWORD known;
    DWORD expected;
  } steps[] = {
      {"insertion", true, kReader, SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY, SCARD_STATE_PRESENT},
      {"removal", false, kReader, SCARD_STATE_PRESENT, SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY},
      {"reader list grows", true, kPnp, 0u << 16, 1u << 16},
      {"reader list shrinks", false, kPnp, 1u << 16, 0u << 16},
  };
  // Each step starts from the folder that the previous step left. The known state matches that
  // folder, so the infinite wait can only end on the change made after the thread starts. Whether
  // the change comes before or during the call does not matter, since the known state differs from
  // the state after it. The PnP steps insert and remove kReader, moving the count between 0 and 1.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SCARD_READERSTATE state = readerState(step.reader, step.known);
    LONG result = SCARD_F_UNKNOWN_ERROR;
    std::thread waiter([&] { result = SCardGetStatusChange(c, INFINITE, &state, 1); });
    if (step.insert) sim.insert(kReader);
    else sim.remove(kReader);
    waiter.join();
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, step.expected | SCARD_STATE_CHANGED);
  }
}

TEST_F(SimTest, CancelWakesTheWait) {
  sim.insert(kReader);
  const SCARDCONTEXT c = context();
  // The known state PRESENT matches the folder, so the wait blocks until it is cancelled.
  SCARD_READERSTATE state = readerState(kReader, SCARD_STATE_PRESENT);
  std::atomic<bool> done = false;
  LONG result = SCARD_F_UNKNOWN_ERROR;
  std::thread waiter([&] {
    result = SCardGetStatusChange(c, INFINITE, &state, 1);
    done = true;
  });
  // A cancel only reaches a wait in progress, so repeat until it has.
  while (!done) {
    EXPECT_EQ(SCardCancel(c), SCARD_S_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  EXPECT_EQ(result, SCARD_E_CANCELLED);
  // The context stays usable.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  EXPECT_EQ(SCardGetStatusChange(c, 0, &state, 1), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardCancel(c + 1000), SCARD_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace pcscsim_test
