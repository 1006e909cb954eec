// The ISO/IEC 7816-4 answer procedures on the card side: an answer held
// back behind 61xx (fetched by GET RESPONSE) or behind 6Cxx (fetched by
// sending the command again with Le = xx).
#pragma once

#include <optional>
#include <span>

#include "answer.h"
#include "card.h"

namespace tokensim {

struct CardState;
struct SessionState;
struct Command;

// GET RESPONSE (00 C0 00 00 xx). It hands over the whole held answer
// whatever xx says, because the host makes one round only and an answer of
// 256 bytes or more is announced as 6100. Without a held 61xx answer: 6985.
Answer answerGetResponse(CardState& card, const Command& cmd);

// The five-byte resend CLA INS P1 P2 xx of a command answered 6Cxx.
std::optional<Answer> claimShortResend(SessionState& session, std::span<const std::uint8_t> apdu);
// The whole command sent again with its Le replaced by 00 xx.
std::optional<Answer> claimFullResend(SessionState& session, const Command& cmd);

// Puts a fresh answer through `procedure`: answers with data are held back
// and announced; answers without data go out at once.
Answer deliver(SessionState& session, const Command& cmd, Answer answer,
               AnswerProcedure procedure);

}  // namespace tokensim
