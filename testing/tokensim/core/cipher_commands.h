// Session keys set in plain and the symmetric cipher commands: init,
// one-shot, update and final for encryption and decryption under a KeyRef.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerImportSymmKey(CardState& card, const Command& cmd);
Answer answerEncryptInit(CardState& card, const Command& cmd);
Answer answerEncrypt(CardState& card, const Command& cmd);
Answer answerEncryptUpdate(CardState& card, const Command& cmd);
Answer answerEncryptFinal(CardState& card, const Command& cmd);
Answer answerDecryptInit(CardState& card, const Command& cmd);
Answer answerDecrypt(CardState& card, const Command& cmd);
Answer answerDecryptUpdate(CardState& card, const Command& cmd);
Answer answerDecryptFinal(CardState& card, const Command& cmd);

}  // namespace tokensim
