// The application commands: create from the 80-byte record, list, delete
// and open.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerCreateApplication(CardState& card, const Command& cmd);
Answer answerEnumApplication(CardState& card, const Command& cmd);
Answer answerDeleteApplication(CardState& card, const Command& cmd);
Answer answerOpenApplication(CardState& card, const Command& cmd);

}  // namespace tokensim
