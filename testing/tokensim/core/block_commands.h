// What the cipher and MAC commands share: finding the key of a KeyRef,
// starting an operation from a BlockParam and running its steps.
//
// Init data:  KeyRef (6), AlgID (4), IVLen (4), IV (IVLen), PaddingType (4),
//             FeedBitLen (4); 32-bit fields little-endian, 22 + IVLen bytes.
// Step data:  KeyRef (6), then the input (none for a final).
#pragma once

#include "answer.h"
#include "crypto_state.h"

namespace tokensim {

struct CardState;
struct Command;

enum class BlockStep { oneShot, update, final };

// Starts an encryption, decryption or MAC on the key (replacing the one
// running there: encryption and decryption share a slot, a MAC has its own).
Answer initBlockOperation(CardState& card, const Command& cmd, BlockDirection direction);

// One step of the operation running on the key; a one-shot step and a final
// end it, and so does any step that fails.
Answer stepBlockOperation(CardState& card, const Command& cmd, BlockDirection direction,
                          BlockStep step);

}  // namespace tokensim
