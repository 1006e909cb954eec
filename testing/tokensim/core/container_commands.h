// The container commands of an application and the certificates of their
// two key pairs.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerCreateContainer(CardState& card, const Command& cmd);
Answer answerOpenContainer(CardState& card, const Command& cmd);
Answer answerCloseContainer(CardState& card, const Command& cmd);
Answer answerEnumContainer(CardState& card, const Command& cmd);
Answer answerDeleteContainer(CardState& card, const Command& cmd);
Answer answerGetContainerInfo(CardState& card, const Command& cmd);
Answer answerImportCertificate(CardState& card, const Command& cmd);
Answer answerExportCertificate(CardState& card, const Command& cmd);

}  // namespace tokensim
