// The seal-data area: kSealDataSize bytes outside the applications, read and
// written by offset and length (the commands' own eight-byte header). Never
// written bytes read as zero.
#pragma once

#include <cstddef>

#include "answer.h"

namespace tokensim {

struct CardState;
struct Command;

inline constexpr std::size_t kSealDataSize = 8192;

// Anyone may read; a read beyond the area answers 6700.
Answer answerReadSealData(CardState& card, const Command& cmd);
// Needs device authentication or a verified PIN (6982); a write beyond the
// area answers 6A84.
Answer answerWriteSealData(CardState& card, const Command& cmd);

}  // namespace tokensim
