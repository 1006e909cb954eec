// MACs under a session key: CBC-MAC with SM4 (or the SM1 stand-in), the IV
// from the BlockParam, PKCS#7 padding when PaddingType is 1; the MAC is the
// last cipher block, 16 bytes.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerMacInit(CardState& card, const Command& cmd);
Answer answerMac(CardState& card, const Command& cmd);
Answer answerMacUpdate(CardState& card, const Command& cmd);
Answer answerMacFinal(CardState& card, const Command& cmd);

}  // namespace tokensim
