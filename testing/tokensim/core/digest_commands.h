// The card's one digest: SM3 (optionally begun with the SM2 Z value of a
// public key and identity), SHA-1 or SHA-256, by init, one-shot, update and
// final.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerDigestInit(CardState& card, const Command& cmd);
Answer answerDigest(CardState& card, const Command& cmd);
Answer answerDigestUpdate(CardState& card, const Command& cmd);
Answer answerDigestFinal(CardState& card, const Command& cmd);

}  // namespace tokensim
