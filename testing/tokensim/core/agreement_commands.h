// The SM2 key exchange in three commands: the sponsor's temporary key, the
// responder's temporary key with the agreed key, and the sponsor's agreed
// key. Agreed keys go to the session-key table.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerGenerateAgreementDataWithECC(CardState& card, const Command& cmd);
Answer answerGenerateAgreementDataAndKeyWithECC(CardState& card, const Command& cmd);
Answer answerGenerateKeyWithECC(CardState& card, const Command& cmd);

}  // namespace tokensim
