/*
 * Encodes session keys, their running block operations and the digest in progress as nested TLV
 * records, and decodes them back. Each decoder is a table of FieldRule entries giving a tag, a
 * label, whether the field must be present and a parser, and decodeNested applies that table.
 * Decoding checks each field on its own, so cryptoProblem must run on the loaded CardState to
 * check that keys, operations, digest and seal area agree with each other.
 */
#include "crypto_records.h"

#include "block_cipher.h"

#include <set>

#include "hash_chain.h"
#include "seal_commands.h"
#include "session_keys.h"
#include "state_fields.h"

namespace tokensim {

namespace {

using namespace state;

// Caps the key bytes accepted on decode; the exact 8, 16 or 24 byte rule is enforced later by
// cryptoProblem.
constexpr std::size_t kKeyMax = 24;

namespace keyTag {
constexpr std::uint16_t appId = 0x0001;
constexpr std::uint16_t containerId = 0x0002;
constexpr std::uint16_t keyId = 0x0003;
constexpr std::uint16_t algId = 0x0004;
constexpr std::uint16_t key = 0x0005;
constexpr std::uint16_t cipher = 0x0006;
constexpr std::uint16_t mac = 0x0007;
}  // namespace keyTag

namespace opTag {
constexpr std::uint16_t direction = 0x0001;
constexpr std::uint16_t algId = 0x0002;
constexpr std::uint16_t chained = 0x0003;
constexpr std::uint16_t padding = 0x0004;
constexpr std::uint16_t started = 0x0005;
constexpr std::uint16_t chain = 0x0006;
constexpr std::uint16_t held = 0x0007;
}  // namespace opTag

namespace digestTag {
constexpr std::uint16_t algorithm = 0x0001;
constexpr std::uint16_t chain = 0x0002;  // eight 32-bit words, big-endian
constexpr std::uint16_t length = 0x0003;  // 64 bits, big-endian
constexpr std::uint16_t partial = 0x0004;
}  // namespace digestTag

// Writes every field, including started and an empty held buffer, so the decoder's required fields
// are always present in what this side writes.
void encodeOperation(TlvWriter& w, const BlockOperation& op) {
  w.addU8(opTag::direction, static_cast<std::uint8_t>(op.direction));
  w.addU32(opTag::algId, op.algId);
  w.addU8(opTag::chained, op.chained ? 1 : 0);
  w.addU8(opTag::padding, op.padding ? 1 : 0);
  w.addU8(opTag::started, op.started ? 1 : 0);
  w.add(opTag::chain, op.chain);
  w.add(opTag::held, op.held);
}

// started is the only optional field here; a record without it leaves started at its default
// false.
constexpr FieldRule<BlockOperation> kOperationRules[] = {
    {opTag::direction, "operation direction", Presence::required,
     [](Bytes v, BlockOperation& op) {
       std::uint8_t d = 0;
       // Accepts only the three enum values, encrypt 1 to mac 3; a stored 0 or 4 fails the record.
       if (!asU8(v, d) || d < static_cast<std::uint8_t>(BlockDirection::encrypt) ||
           d > static_cast<std::uint8_t>(BlockDirection::mac)) {
         return false;
       }
       op.direction = static_cast<BlockDirection>(d);
       return true;
     }},
    {opTag::algId, "operation algorithm", Presence::required,
     [](Bytes v, BlockOperation& op) { return asU32(v, op.algId); }},
    {opTag::chained, "operation chaining", Presence::required,
     [](Bytes v, BlockOperation& op) { return asBool(v, op.chained); }},
    {opTag::padding, "operation padding", Presence::required,
     [](Bytes v, BlockOperation& op) { return asBool(v, op.padding); }},
    {opTag::started, "operation started", Presence::optional,
     [](Bytes v, BlockOperation& op) { return asBool(v, op.started); }},
    {opTag::chain, "operation chain", Presence::required,
     [](Bytes v, BlockOperation& op) { return asArray(v, op.chain); }},
    {opTag::held, "operation input", Presence::required,
     [](Bytes v, BlockOperation& op) { return asBytes(v, op.held, kCipherBlock); }},
};

// Decodes into a local first, so out stays empty when any field fails.
bool decodeOperation(Bytes v, std::optional<BlockOperation>& out) {
  BlockOperation op;
  if (!decodeNested<BlockOperation>(v, kOperationRules, op)) return false;
  out = std::move(op);
  return true;
}

// cipher and mac are optional: their absence means no operation is running on the key.
constexpr FieldRule<SessionKey> kKeyRules[] = {
    {keyTag::appId, "key AppID", Presence::required,
     [](Bytes v, SessionKey& k) { return asU16(v, k.appId); }},
    {keyTag::containerId, "key ContainerID", Presence::required,
     [](Bytes v, SessionKey& k) { return asU16(v, k.containerId); }},
    {keyTag::keyId, "KeyID", Presence::required,
     [](Bytes v, SessionKey& k) { return asU16(v, k.keyId); }},
    {keyTag::algId, "key algorithm", Presence::required,
     [](Bytes v, SessionKey& k) { return asU32(v, k.algId); }},
    {keyTag::key, "key", Presence::required,
     [](Bytes v, SessionKey& k) { return asBytes(v, k.key, kKeyMax); }},
    {keyTag::cipher, "key cipher operation", Presence::optional,
     [](Bytes v, SessionKey& k) { return decodeOperation(v, k.cipher); }},
    {keyTag::mac, "key MAC operation", Presence::optional,
     [](Bytes v, SessionKey& k) { return decodeOperation(v, k.mac); }},
};

// The algorithm must be a code digestLength knows, and partial is capped at 63 bytes because a
// full 64-byte block would already have been compressed.
constexpr FieldRule<DigestState> kDigestRules[] = {
    {digestTag::algorithm, "digest algorithm", Presence::required,
     [](Bytes v, DigestState& d) { return asU8(v, d.algorithm) && digestLength(d.algorithm).has_value(); }},
    {digestTag::chain, "digest chain", Presence::required,
     [](Bytes v, DigestState& d) {
       // Always exactly 32 bytes, eight words, even for SHA-1, which uses only five of them.
       if (v.size() != 4 * d.chain.size()) return false;
       for (std::size_t i = 0; i < d.chain.size(); ++i) d.chain[i] = readU32BE(v.subspan(4 * i, 4));
       return true;
     }},
    {digestTag::length, "digest length", Presence::required,
     [](Bytes v, DigestState& d) {
       if (v.size() != 8) return false;
       // High word first; the bytes 00 00 00 01 00 00 00 02 give 2^32 + 2.
       d.length = (std::uint64_t{readU32BE(v)} << 32) | readU32BE(v.subspan(4));
       return true;
     }},
    {digestTag::partial, "digest partial block", Presence::required,
     [](Bytes v, DigestState& d) { return asBytes(v, d.partial, 63); }},
};

// The MAC slot must hold a MAC operation and the cipher slot must not, and a MAC is only valid
// chained.
bool operationFits(const BlockOperation& op, bool macSlot) {
  if ((op.direction == BlockDirection::mac) != macSlot) return false;
  if (op.direction == BlockDirection::mac && !op.chained) return false;
  // A padded decryption holds back a whole block; everything else less.
  const bool mayHoldBlock = op.direction == BlockDirection::decrypt && op.padding;
  const std::size_t block = cipherBlockOf(op.algId);
  // With a 16-byte block, an encryption may hold 0 to 15 bytes, while a padded decryption may also
  // hold a full 16.
  return op.held.size() < block || (mayHoldBlock && op.held.size() == block);
}

}  // namespace

void encodeSessionKey(TlvWriter& w, const SessionKey& k) {
  w.addU16(keyTag::appId, k.appId);
  w.addU16(keyTag::containerId, k.containerId);
  w.addU16(keyTag::keyId, k.keyId);
  w.addU32(keyTag::algId, k.algId);
  w.add(keyTag::key, k.key);
  // The optional operations are written only when running, matching their optional rules.
  if (k.cipher) w.addNestedWith(keyTag::cipher, [&](TlvWriter& v) { encodeOperation(v, *k.cipher); });
  if (k.mac) w.addNestedWith(keyTag::mac, [&](TlvWriter& v) { encodeOperation(v, *k.mac); });
}

bool decodeSessionKey(std::span<const std::uint8_t> value, SessionKey& key) {
  return decodeNested<SessionKey>(value, kKeyRules, key);
}

void encodeDigest(TlvWriter& w, const DigestState& d) {
  w.addU8(digestTag::algorithm, d.algorithm);
  std::vector<std::uint8_t> words;
  ByteWriter chain(words);
  for (const auto word : d.chain) chain.u32BE(word);
  w.add(digestTag::chain, words);
  std::vector<std::uint8_t> length;
  // Both temporaries write into the same vector, high word then low, giving the 8 bytes the
  // decoder expects.
  ByteWriter(length).u32BE(static_cast<std::uint32_t>(d.length >> 32));
  ByteWriter(length).u32BE(static_cast<std::uint32_t>(d.length));
  w.add(digestTag::length, length);
  w.add(digestTag::partial, d.partial);
}

bool decodeDigest(std::span<const std::uint8_t> value, DigestState& digest) {
  return decodeNested<DigestState>(value, kDigestRules, digest);
}

std::optional<std::string> cryptoProblem(const CardState& card) {
  const auto& p = card.persistent;
  const auto& keys = card.session.sessionKeys;
  // The seal area is either never written (empty) or exactly kSealDataSize bytes.
  if (!p.sealData.empty() && p.sealData.size() != kSealDataSize) return "bad seal data area";
  if (keys.size() > kSessionKeysMax) return "too many session keys";
  std::set<std::uint16_t> ids;
  for (const auto& k : keys) {
    // A KeyID must be nonzero, no higher than the lastKeyId counter and unique; with lastKeyId 3,
    // a key numbered 5 fails.
    if (k.keyId == 0 || k.keyId > p.lastKeyId || !ids.insert(k.keyId).second) {
      return "bad KeyID";
    }
    if (k.key.size() != 8 && k.key.size() != 16 && k.key.size() != 24) return "bad session key";
    if ((k.cipher && !operationFits(*k.cipher, false)) || (k.mac && !operationFits(*k.mac, true))) {
      return "bad cipher operation";
    }
    // A cipher key must fit its algorithm, and a MAC key must be exactly one block (16 bytes).
    if (k.cipher && k.key.size() != cipherKeyLengthOf(k.cipher->algId)) return "bad cipher operation";
    if (k.mac && k.key.size() != kCipherBlock) return "bad cipher operation";
  }
  // The held partial block must equal the byte count modulo 64; 130 bytes hashed means 2 bytes
  // held.
  if (const auto& d = card.session.digest; d && d->partial.size() != d->length % 64) {
    return "bad digest state";
  }
  return std::nullopt;
}

}  // namespace tokensim
