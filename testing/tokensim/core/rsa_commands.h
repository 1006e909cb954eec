// The RSA commands: key pairs in a container's slots or for the host,
// imports, PKCS#1 v1.5 signatures, raw operations and session keys wrapped
// under a caller's public key.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerGenExtRSAKey(CardState& card, const Command& cmd);
Answer answerGenRSAKeyPair(CardState& card, const Command& cmd);
Answer answerGenRSAKeyPairEx(CardState& card, const Command& cmd);
Answer answerImportRSAKeyPair(CardState& card, const Command& cmd);
Answer answerImportRSAKeyPairEx(CardState& card, const Command& cmd);
Answer answerRSASignData(CardState& card, const Command& cmd);
Answer answerRSAVerify(CardState& card, const Command& cmd);
Answer answerRSAExportSessionKey(CardState& card, const Command& cmd);
Answer answerExtRSAPubKeyOperation(CardState& card, const Command& cmd);
Answer answerExtRSAPriKeyOperation(CardState& card, const Command& cmd);
Answer answerRSAPriDecrypt(CardState& card, const Command& cmd);

}  // namespace tokensim
