/*
 * Serves reads and writes of the seal-data area held in persistent state. The area's vector stays
 * empty until the first accepted write fills all kSealDataSize bytes with zeros, so a read before
 * any write returns zeros of the requested length.
 */
#include "seal_commands.h"

#include <algorithm>

#include "apdu.h"
#include "card_state.h"
#include "security.h"

namespace tokensim {

namespace {

bool inArea(const Command& cmd) {
  // Summed in 64 bits so that a large offset plus length cannot wrap around and slip under
  // kSealDataSize.
  return std::uint64_t{cmd.offset} + cmd.sealLength <= kSealDataSize;
}

}  // namespace

Answer answerReadSealData(CardState& card, const Command& cmd) {
  if (!inArea(cmd)) return Answer::status(sw::wrongLength);
  const auto& area = card.persistent.sealData;
  Answer a;
  a.data.assign(cmd.sealLength, 0);
  if (!area.empty()) {
    std::copy_n(area.begin() + cmd.offset, cmd.sealLength, a.data.begin());
  }
  return a;
}

Answer answerWriteSealData(CardState& card, const Command& cmd) {
  if (!card.session.devAuthenticated && !anyPinVerified(card.session)) {
    return Answer::status(sw::securityStatus);
  }
  if (!inArea(cmd)) return Answer::status(sw::noRoom);
  auto& area = card.persistent.sealData;
  if (area.empty()) area.assign(kSealDataSize, 0);
  std::copy(cmd.data.begin(), cmd.data.end(), area.begin() + cmd.offset);
  return {};
}

}  // namespace tokensim
