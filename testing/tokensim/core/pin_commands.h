// The PIN commands: information, verification by the challenge scheme,
// protected change and unblock, and clearing the security state.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerGetPinInfo(CardState& card, const Command& cmd);
Answer answerVerifyPin(CardState& card, const Command& cmd);
Answer answerChangePin(CardState& card, const Command& cmd);
Answer answerUnblockPin(CardState& card, const Command& cmd);
Answer answerClearSecureState(CardState& card, const Command& cmd);

}  // namespace tokensim
