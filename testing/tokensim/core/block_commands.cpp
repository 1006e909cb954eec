#include "block_commands.h"

#include <optional>
#include <variant>

#include <openssl/crypto.h>

#include "apdu.h"
#include "block_cipher.h"
#include "bytes.h"
#include "card_state.h"
#include "command_args.h"
#include "session_keys.h"

namespace tokensim {

namespace {

constexpr std::uint32_t kIvMax = 32;

namespace padding_type {
constexpr std::uint32_t none = 0;
constexpr std::uint32_t pkcs7 = 1;
}  // namespace padding_type

struct BlockParam {
  KeyRef ref;
  std::uint32_t algId = 0;
  std::span<const std::uint8_t> iv;
  std::uint32_t paddingType = 0;
};

std::variant<BlockParam, std::uint16_t> readBlockParam(std::span<const std::uint8_t> data) {
  BlockParam p;
  ByteReader r(data);
  const auto ref = r.take(kKeyRefSize);
  const auto algId = r.u32LE();
  const auto ivLength = r.u32LE();
  if (!ref || !algId || !ivLength || *ivLength > kIvMax) return sw::wrongLength;
  const auto iv = r.take(*ivLength);
  const auto paddingType = r.u32LE();
  const auto feedBits = r.u32LE();  // only for feedback modes, which the card has not
  if (!iv || !paddingType || !feedBits || !r.atEnd()) return sw::wrongLength;
  p.ref = *readKeyRef(*ref);
  p.algId = *algId;
  p.iv = *iv;
  p.paddingType = *paddingType;
  return p;
}

std::optional<BlockOperation>& slotOf(SessionKey& key, BlockDirection direction) {
  return direction == BlockDirection::mac ? key.mac : key.cipher;
}

// A key loaded for one algorithm serves the modes of that algorithm only.
bool sameAlgorithm(std::uint32_t a, std::uint32_t b) { return (a & ~0xFFu) == (b & ~0xFFu); }

}  // namespace

// An unknown KeyRef answers 6A88 (referenced data not found).
Answer initBlockOperation(CardState& card, const Command& cmd, BlockDirection direction) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  const auto parsed = readBlockParam(cmd.data);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& p = std::get<BlockParam>(parsed);
  SessionKey* key = findSessionKey(card, p.ref);
  if (key == nullptr) return Answer::status(sw::applicationNotFound);

  const auto algorithm = cipherAlgorithmOf(card.persistent, p.algId);
  // A MAC takes any mode of the algorithm (it is CBC-MAC whatever the key
  // was made for); encryption and decryption need ECB or CBC.
  if (!algorithm || (direction != BlockDirection::mac && algorithm->mac) ||
      key->key.size() != algorithm->keyLength ||
      (key->algId != 0 && !sameAlgorithm(key->algId, p.algId))) {
    return Answer::status(sw::incorrectP1P2);
  }
  // MACs run on SM4 only.
  if (direction == BlockDirection::mac && algorithm->block != kCipherBlock) {
    return Answer::status(sw::incorrectP1P2);
  }
  const bool chained = direction == BlockDirection::mac || algorithm->chained;
  // A chained mode takes an IV of one block or none (zero bytes); ECB ignores it.
  if (chained && !p.iv.empty() && p.iv.size() != algorithm->block) return Answer::status(sw::incorrectP1P2);
  if (p.paddingType != padding_type::none && p.paddingType != padding_type::pkcs7) {
    return Answer::status(sw::incorrectP1P2);
  }

  BlockOperation op;
  op.direction = direction;
  op.algId = p.algId;
  op.chained = chained;
  op.padding = p.paddingType == padding_type::pkcs7;
  if (chained && !p.iv.empty()) std::copy(p.iv.begin(), p.iv.end(), op.chain.begin());
  slotOf(*key, direction) = std::move(op);
  return {};
}

// A step without its operation (never started, ended, or of the other
// direction) answers 6985.
Answer stepBlockOperation(CardState& card, const Command& cmd, BlockDirection direction,
                          BlockStep step) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  const auto ref = readKeyRef(cmd.data);
  if (!ref || (step == BlockStep::final && cmd.data.size() != kKeyRefSize)) {
    return Answer::status(sw::wrongLength);
  }
  SessionKey* key = findSessionKey(card, *ref);
  if (key == nullptr) return Answer::status(sw::applicationNotFound);
  auto& slot = slotOf(*key, direction);
  if (!slot || slot->direction != direction) return Answer::status(sw::conditionsNotSatisfied);

  const std::span<const std::uint8_t> keyBytes(key->key);
  BlockResult result;
  if (step != BlockStep::final) {
    result = continueOperation(*slot, keyBytes, cmd.data.subspan(kKeyRefSize));
  }
  if (result.ok() && step != BlockStep::update) {
    auto last = finishOperation(*slot, keyBytes);
    result.sw = last.sw;
    result.data.insert(result.data.end(), last.data.begin(), last.data.end());
    OPENSSL_cleanse(last.data.data(), last.data.size());
  }
  if (!result.ok() || step != BlockStep::update) {
    if (!slot->held.empty()) OPENSSL_cleanse(slot->held.data(), slot->held.size());
    slot.reset();
  }
  if (!result.ok()) return Answer::status(result.sw);
  return Answer{std::move(result.data), sw::ok};
}

}  // namespace tokensim
