// The SM2 commands: key pairs in a container's slots or for the host,
// imports (enveloped and plain), signatures of a given digest, encryption
// and decryption, session keys enciphered for a caller's public key.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerGenECCKeyPair(CardState& card, const Command& cmd);
Answer answerGenECCKeyPairEx(CardState& card, const Command& cmd);
Answer answerGeneExtECCKey(CardState& card, const Command& cmd);
Answer answerImportECCKeyPair(CardState& card, const Command& cmd);
Answer answerImportECCKeyPairEx(CardState& card, const Command& cmd);
Answer answerECCSignData(CardState& card, const Command& cmd);
Answer answerECCVerify(CardState& card, const Command& cmd);
Answer answerECCExportSessionKey(CardState& card, const Command& cmd);
Answer answerExtECCEncrypt(CardState& card, const Command& cmd);
Answer answerExtECCDecrypt(CardState& card, const Command& cmd);
Answer answerECCPriDecrypt(CardState& card, const Command& cmd);

}  // namespace tokensim
