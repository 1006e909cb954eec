/*
 * Holds a fresh answer back behind 61xx or 6Cxx in the session's single pending slot, and releases
 * it on GET RESPONSE or on a matching resend. deliver fills the slot. answerGetResponse,
 * claimShortResend and claimFullResend each check that the held procedure and the request fit
 * before release empties the slot.
 */
#include "answer_procedures.h"

#include <algorithm>

#include "apdu.h"
#include "card_state.h"

namespace tokensim {

namespace {

// The length byte of 61xx / 6Cxx; 00 stands for 256 and more.
std::uint8_t announcedLength(std::size_t n) {
  // For example, 300 held bytes announce 00 and 200 held bytes announce C8.
  return n >= 256 ? 0 : static_cast<std::uint8_t>(n);
}

bool heldBehindWrongLength(const SessionState& s) {
  return s.pending && s.pending->procedure == AnswerProcedure::wrongLength;
}

// Precondition: s.pending is set. Moving the data out and clearing the slot means each held answer
// is handed over at most once.
Answer release(SessionState& s) {
  Answer a{std::move(s.pending->data), s.pending->sw};
  s.pending.reset();
  return a;
}

}  // namespace

Answer answerGetResponse(CardState& card, const Command& cmd) {
  auto& s = card.session;
  if (cmd.p1() != 0 || cmd.p2() != 0) return Answer::status(sw::incorrectP1P2);
  if (!s.pending || s.pending->procedure != AnswerProcedure::getResponse) {
    return Answer::status(sw::conditionsNotSatisfied);
  }
  return release(s);
}

std::optional<Answer> claimShortResend(SessionState& s, std::span<const std::uint8_t> apdu) {
  if (!heldBehindWrongLength(s) || apdu.size() != 5) return std::nullopt;
  const auto& p = *s.pending;
  // The four header bytes must match as first sent, and the last byte must equal the announced
  // length: 32 held bytes announced as 6C20 are claimed only by a resend ending in 20.
  if (!std::equal(p.header.begin(), p.header.end(), apdu.begin()) ||
      apdu[4] != announcedLength(p.data.size())) {
    return std::nullopt;
  }
  return release(s);
}

std::optional<Answer> claimFullResend(SessionState& s, const Command& cmd) {
  if (!heldBehindWrongLength(s) || !cmd.hasLe()) return std::nullopt;
  const auto& p = *s.pending;
  if (cmd.header != p.header || cmd.le != announcedLength(p.data.size()) ||
      !std::equal(cmd.data.begin(), cmd.data.end(), p.commandData.begin(), p.commandData.end())) {
    return std::nullopt;
  }
  return release(s);
}

Answer deliver(SessionState& s, const Command& cmd, Answer answer, AnswerProcedure procedure) {
  // A direct procedure, or an answer with no data such as a bare status word, goes out unchanged
  // and leaves any earlier pending answer in place.
  if (procedure == AnswerProcedure::direct || answer.data.empty()) return answer;
  const std::uint8_t xx = announcedLength(answer.data.size());
  PendingAnswer held;
  held.procedure = procedure;
  held.header = cmd.header;
  held.data = std::move(answer.data);
  held.sw = answer.sw;
  if (procedure == AnswerProcedure::wrongLength) {
    // Command data is kept only for 6Cxx, because a full resend must repeat it byte for byte.
    held.commandData.assign(cmd.data.begin(), cmd.data.end());
  }
  // Replaces any answer still held from an earlier command.
  s.pending = std::move(held);
  const std::uint8_t sw1 = procedure == AnswerProcedure::getResponse ? 0x61 : 0x6C;
  return Answer::status(static_cast<std::uint16_t>((sw1 << 8) | xx));
}

}  // namespace tokensim
