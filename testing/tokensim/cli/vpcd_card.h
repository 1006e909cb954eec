// What one vpcd message asks of the card: a one-byte control message (power
// off, power on, reset, get ATR) or a command APDU.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card.h"

namespace tokensim::cli {

struct VpcdOutcome {
  std::optional<std::vector<std::uint8_t>> answer;  // what goes back to vpcd, if anything
  bool stateTouched = false;                        // the card may have changed: save it
};

VpcdOutcome answerVpcd(Card& card, std::span<const std::uint8_t> message);

}  // namespace tokensim::cli
