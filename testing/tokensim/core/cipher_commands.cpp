#include "cipher_commands.h"

#include "apdu.h"
#include "block_commands.h"
#include "command_args.h"
#include "session_keys.h"

namespace tokensim {

// The key alone (8, 16 or 24 bytes, else 6700): the algorithm arrives with
// each init. Answers the KeyID (2 bytes, first byte high); the key's KeyRef
// is 0000 0000 KeyID. Needs nothing: the host sets the device key this way
// before it authenticates the device.
Answer answerImportSymmKey(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  const auto added = addSessionKey(card, 0, 0, 0, cmd.data);
  if (!added.ok()) return Answer::status(added.sw);
  Answer a;
  ByteWriter(a.data).u16BE(added.keyId);
  return a;
}

Answer answerEncryptInit(CardState& card, const Command& cmd) {
  return initBlockOperation(card, cmd, BlockDirection::encrypt);
}
Answer answerEncrypt(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::encrypt, BlockStep::oneShot);
}
Answer answerEncryptUpdate(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::encrypt, BlockStep::update);
}
Answer answerEncryptFinal(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::encrypt, BlockStep::final);
}
Answer answerDecryptInit(CardState& card, const Command& cmd) {
  return initBlockOperation(card, cmd, BlockDirection::decrypt);
}
Answer answerDecrypt(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::decrypt, BlockStep::oneShot);
}
Answer answerDecryptUpdate(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::decrypt, BlockStep::update);
}
Answer answerDecryptFinal(CardState& card, const Command& cmd) {
  return stepBlockOperation(card, cmd, BlockDirection::decrypt, BlockStep::final);
}

}  // namespace tokensim
