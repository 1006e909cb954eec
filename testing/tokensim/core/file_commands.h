// The file commands of an application: create, delete, list, information,
// read and write, each checked against the file's rights.
#pragma once

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

Answer answerCreateFile(CardState& card, const Command& cmd);
Answer answerDeleteFile(CardState& card, const Command& cmd);
Answer answerEnumFile(CardState& card, const Command& cmd);
Answer answerGetFileInfo(CardState& card, const Command& cmd);
Answer answerReadFile(CardState& card, const Command& cmd);
Answer answerWriteFile(CardState& card, const Command& cmd);

}  // namespace tokensim
