#include "reader_states.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card.h"

namespace pcscsim {

namespace {

using Clock = std::chrono::steady_clock;

// How often the folder is looked at while waiting.
constexpr std::chrono::milliseconds kPollInterval{20};

// The state bits that tell one reader state from another.
constexpr DWORD kStateBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT;

// Updates one entry from the current reader list; true when it changed.
bool update(SCARD_READERSTATE& state, const std::vector<std::string>& readers,
            const std::vector<std::string>& readersAtStart, const TokenFolder& folder) {
  const DWORD current = state.dwCurrentState;
  if (current & SCARD_STATE_IGNORE) {
    state.dwEventState = SCARD_STATE_IGNORE;
    return false;
  }
  if (state.szReader != nullptr && std::strcmp(state.szReader, kPnpReader) == 0) {
    const DWORD count = static_cast<DWORD>(readers.size());
    const bool changed = (current >> 16) != count || readers != readersAtStart;
    state.dwEventState = (count << 16) | (changed ? SCARD_STATE_CHANGED : 0);
    return changed;
  }
  const bool inList =
      state.szReader != nullptr && std::binary_search(readers.begin(), readers.end(), std::string(state.szReader));
  // A listed reader holds a token, or is an empty reader. A token taken out
  // after the list was read leaves its reader unlisted, as the next list will.
  const bool present = inList && folder.present(state.szReader);
  const bool listed = present || (inList && folder.emptyReader(state.szReader));
  DWORD event = present ? SCARD_STATE_PRESENT : listed ? SCARD_STATE_EMPTY : SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY;
  if (present) {
    const auto atr = tokensim::Card::atr();
    state.cbAtr = static_cast<DWORD>(std::min<std::size_t>(atr.size(), MAX_ATR_SIZE));
    std::memcpy(state.rgbAtr, atr.data(), state.cbAtr);
  } else {
    state.cbAtr = 0;
  }
  const bool changed = current == SCARD_STATE_UNAWARE || (current & kStateBits) != (event & kStateBits);
  if (changed) event |= SCARD_STATE_CHANGED;
  state.dwEventState = event;
  return changed;
}

}  // namespace

LONG waitForStatusChange(Context& context, DWORD timeoutMs, std::span<SCARD_READERSTATE> states) {
  const std::optional<Clock::time_point> deadline =
      timeoutMs == INFINITE ? std::nullopt : std::optional(Clock::now() + std::chrono::milliseconds(timeoutMs));
  unsigned cancelsAtStart;
  {
    std::lock_guard guard(context.mutex);
    cancelsAtStart = context.cancels;
  }
  const std::vector<std::string> readersAtStart = context.folder.readers();
  for (;;) {
    const std::vector<std::string> readers = context.folder.readers();
    bool changed = false;
    for (SCARD_READERSTATE& state : states)
      changed = update(state, readers, readersAtStart, context.folder) || changed;
    if (changed) return SCARD_S_SUCCESS;

    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) return SCARD_E_TIMEOUT;
    Clock::time_point until = now + kPollInterval;
    if (deadline) until = std::min(until, *deadline);
    std::unique_lock guard(context.mutex);
    const bool woken = context.wake.wait_until(
        guard, until, [&] { return context.released || context.cancels != cancelsAtStart; });
    if (woken) return SCARD_E_CANCELLED;
  }
}

}  // namespace pcscsim
