// The device commands: label, device information, device authentication,
// the change of the device key and random numbers.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerSetLabel(CardState& card, const Command& cmd);
Answer answerGetDevInfo(CardState& card, const Command& cmd);
Answer answerDevAuth(CardState& card, const Command& cmd);
Answer answerGenRandom(CardState& card, const Command& cmd);
Answer answerChangeDevAuthKey(CardState& card, const Command& cmd);

}  // namespace tokensim
