// Everything the card keeps: what survives power-off (persistent) and what a
// reset clears (session). Both are written to the state file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card.h"

namespace tokensim {

inline constexpr std::size_t kLabelMax = 32;
inline constexpr std::size_t kChallengeMax = 16;
inline constexpr std::uint8_t kDevAuthTries = 10;

struct PersistentState {
  std::string serial;
  std::string label;  // raw bytes, at most kLabelMax
  std::array<std::uint8_t, 16> devKey{};
  std::uint8_t devAuthMaxTries = kDevAuthTries;
  std::uint8_t devAuthTriesLeft = kDevAuthTries;
  bool sm1StandIn = false;
};

// An answer held back by the 61xx / 6Cxx procedures until the host asks for it.
struct PendingAnswer {
  AnswerProcedure procedure = AnswerProcedure::getResponse;  // getResponse or wrongLength
  std::array<std::uint8_t, 4> header{};   // CLA INS P1 P2 of the command that made it
  std::vector<std::uint8_t> commandData;  // its data, to recognise a full resend
  std::vector<std::uint8_t> data;
  std::uint16_t sw = 0;
};

struct SessionState {
  bool devAuthenticated = false;
  std::vector<std::uint8_t> challenge;  // last GEN RANDOM of at most kChallengeMax bytes
  std::optional<PendingAnswer> pending;
};

struct CardState {
  PersistentState persistent;
  SessionState session;
};

}  // namespace tokensim
