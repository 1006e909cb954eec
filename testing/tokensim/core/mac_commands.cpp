/*
 * Sends the four MAC commands to the shared block-operation code in MAC mode: init sets up the
 * operation, and each step command chooses one-shot, update or final processing.
 */
#include "mac_commands.h"

#include "block_commands.h"

namespace tokensim {

Answer answerMacInit(CardState& card, const Command& cmd) {
  return initBlockOperation(card, cmd, BlockDirection::mac);
}
Answer answerMac(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::mac, BlockStep::oneShot);
}
Answer answerMacUpdate(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::mac, BlockStep::update);
}
Answer answerMacFinal(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::mac, BlockStep::final);
}

}  // namespace tokensim
