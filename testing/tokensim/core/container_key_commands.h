// Commands on a container key of either algorithm: reading a public key and
// importing a session key wrapped for the exchange key.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerExportPublicKey(CardState& card, const Command& cmd);
Answer answerImportSessionKey(CardState& card, const Command& cmd);

}  // namespace tokensim
