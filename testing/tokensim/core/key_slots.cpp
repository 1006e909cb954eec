/*
 * Shared helpers for the public-key commands. keyHomeOf turns a Ref4 into an application and
 * container, checking the user PIN when asked. slotOf and keyIn pick a key slot and its key, and
 * storeKey fills a slot under the one-algorithm and free-space rules. The read functions parse
 * little-endian command data into a value or a refusing status word. The write functions emit the
 * big-endian answer forms.
 */
#include "key_slots.h"

#include <openssl/rand.h>

#include <algorithm>

#include "algorithm_ids.h"
#include "card_objects.h"
#include "command_args.h"
#include "security.h"
#include "sm4.h"
#include "storage.h"

namespace tokensim {

namespace {

// Bytes an existing key occupies, counted as its private key length; 0 for an empty slot.
std::uint32_t keySize(const std::optional<KeyPair>& slot) {
  return slot ? static_cast<std::uint32_t>(slot->privateKey.size()) : 0;
}

bool readValue(ByteReader& r, Sm2Value& out) {
  const auto bytes = r.take(kSm2Size);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

// Both P1 and P2 are checked, so any nonzero P1 refuses even a valid key spec.
std::optional<std::uint8_t> keySpecOf(const Command& cmd) {
  if (cmd.p1() != 0 || (cmd.p2() != kSigningSpec && cmd.p2() != kExchangeSpec)) return std::nullopt;
  return cmd.p2();
}

// The Ref4 is the application identifier followed by the container id as 16 bits big-endian. The
// checks run in a fixed order: length, then application, then container, then the PIN, so an
// unknown container answers before a missing PIN.
Parsed<KeyHome> keyHomeOf(CardState& card, ByteReader& r, bool userPin) {
  const auto ref4 = r.take(kRef4Size);
  if (!ref4) return sw::wrongLength;
  KeyHome home;
  home.app = applicationOf(card, *ref4);
  if (home.app == nullptr) return sw::applicationNotFound;
  home.container = findById(home.app->containers, readU16BE(ref4->subspan(kAppIdSize)));
  if (home.container == nullptr) return sw::containerIdUnknown;
  if (userPin && !granted(card.session, home.app->id, rights::user)) return sw::securityStatus;
  return home;
}

std::optional<KeyPair>* slotOf(ContainerState& container, std::uint8_t spec) {
  if (spec == kSigningSpec) return &container.signKey;
  if (spec == kExchangeSpec) return &container.exchangeKey;
  return nullptr;
}

const KeyPair* keyIn(const std::optional<KeyPair>& slot, KeyAlgorithm algorithm) {
  return slot && slot->algorithm == algorithm ? &*slot : nullptr;
}

std::uint16_t storeKey(CardState& card, ContainerState& container, std::optional<KeyPair>& slot,
                       KeyPair key) {
  // The other slot is found by address; any slot that is not signKey is treated as the exchange
  // slot, so its partner is signKey.
  const auto& other = &slot == &container.signKey ? container.exchangeKey : container.signKey;
  if (other && other->algorithm != key.algorithm) return sw::conditionsNotSatisfied;
  const auto needed = static_cast<std::uint32_t>(key.privateKey.size());
  // Only growth is charged to free space. Replacing a 32-byte key with another 32-byte key needs
  // no room, while replacing it with a 256-byte key needs 224 free bytes.
  if (needed > keySize(slot) && needed - keySize(slot) > freeSpace(card.persistent))
    return sw::noRoom;
  slot = std::move(key);
  return sw::ok;
}

bool containerKeysSound(const ContainerState& c) {
  const auto sound = [](const std::optional<KeyPair>& k) {
    if (!k) return true;
    if (k->algorithm == KeyAlgorithm::sm2)
      return k->bits == kSm2Bits && k->privateKey.size() == kSm2Size;
    // An RSA key passes on its bit length and a non-empty private key alone; its bytes are not
    // checked here.
    return k->algorithm == KeyAlgorithm::rsa && rsaBitsSupported(k->bits) && !k->privateKey.empty();
  };
  const bool oneAlgorithm =
      !c.signKey || !c.exchangeKey || c.signKey->algorithm == c.exchangeKey->algorithm;
  return oneAlgorithm && sound(c.signKey) && sound(c.exchangeKey);
}

Parsed<Sm2Point> readEccPublic(ByteReader& r) {
  const auto bits = r.u32LE();
  Sm2Point p;
  // Both coordinates are read before the bit length is judged, so short data answers 6700 even
  // when the bit length is also wrong.
  if (!bits || !readValue(r, p.x) || !readValue(r, p.y)) return sw::wrongLength;
  if (*bits != kSm2Bits) return sw::incorrectP1P2;
  if (!sm2PointValid(p)) return sw::wrongData;
  return p;
}

Parsed<Sm2Cipher> readEccCipher(ByteReader& r) {
  Sm2Cipher c;
  if (!readValue(r, c.c1.x) || !readValue(r, c.c1.y) || !readValue(r, c.hash))
    return sw::wrongLength;
  const auto length = r.u32LE();
  if (!length) return sw::wrongLength;
  const auto cipher = r.take(*length);
  // A zero CipherLen is refused as a length error, as is a length longer than the remaining data.
  if (!cipher || cipher->empty()) return sw::wrongLength;
  c.cipher.assign(cipher->begin(), cipher->end());
  return c;
}

Parsed<RsaPublic> readRsaPublic(ByteReader& r) {
  const auto bits = r.u32LE();
  if (!bits) return sw::wrongLength;
  if (!rsaBitsSupported(*bits)) return sw::incorrectP1P2;
  // The bit length is checked first, so the modulus read is always 128 or 256 bytes.
  const auto modulus = r.take(*bits / 8);
  const auto exponent = r.take(kRsaExponentSize);
  if (!modulus || !exponent) return sw::wrongLength;
  return RsaPublic{*bits, {modulus->begin(), modulus->end()}, {exponent->begin(), exponent->end()}};
}

std::uint16_t expectU32LE(ByteReader& r, std::uint32_t expected) {
  const auto v = r.u32LE();
  if (!v) return sw::wrongLength;
  return *v == expected ? sw::ok : sw::incorrectP1P2;
}

void writeEccPrefix(ByteWriter& w) { w.u32BE(kSm2Bits); }

void writeEccPoint(ByteWriter& w, const Sm2Point& p) {
  w.bytes(p.x);
  w.bytes(p.y);
}

void writeEccCipher(ByteWriter& w, const Sm2Cipher& c) {
  writeEccPrefix(w);
  writeEccPoint(w, c.c1);
  w.bytes(c.hash);
  w.u32BE(static_cast<std::uint32_t>(c.cipher.size()));
  w.bytes(c.cipher);
}

Parsed<std::vector<std::uint8_t>> decipherImported(const PersistentState& card, std::uint32_t algId,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  // The algorithm is checked before the key size, so a wrong algorithm answers 6A86 even with a
  // bad key.
  if (algId != SGD_SM4_ECB && !(card.sm1StandIn && algId == SGD_SM1_ECB)) return sw::incorrectP1P2;
  if (key.size() != kSm4Block) return sw::wrongData;
  auto plain = sm4EcbDecrypt(key.first<kSm4Block>(), data);
  if (!plain) return sw::wrongData;
  return std::move(*plain);
}

std::optional<std::vector<std::uint8_t>> randomSecret(std::size_t length) {
  std::vector<std::uint8_t> secret(length);
  // RAND_priv_bytes draws from OpenSSL's private random generator; any failure gives nullopt
  // instead of a partly filled secret.
  if (RAND_priv_bytes(secret.data(), static_cast<int>(length)) != 1) return std::nullopt;
  return secret;
}

}  // namespace tokensim
