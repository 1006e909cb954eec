#include "container_key_commands.h"

#include <openssl/crypto.h>

#include "command_args.h"
#include "key_slots.h"
#include "session_keys.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// P1 of the public-key export: 0 the signing key, 1 the exchange key (the
// opposite sense of the key spec).
constexpr std::uint8_t kExportSigning = 0;
constexpr std::uint8_t kExportExchange = 1;

// ImportSessionKey tells the wrapping by the wrapped length: 128 or 256
// bytes are RSA, anything else an SM2 cipher record of that many bytes, of
// which the command carries BitLen, X, Y and everything from HASH on.
constexpr std::uint32_t kEccRecordFixed = 164;   // X (64), Y (64), HASH (32), CipherLen (4)
constexpr std::uint32_t kEccRecordDropped = 60;  // the zero halves of X and Y, less BitLen

bool rsaWrapped(std::uint32_t length) { return length == 128 || length == 256; }

Parsed<Bytes> unwrapRsa(const ContainerState& c, std::span<const std::uint8_t> wrapped) {
  const KeyPair* key = keyIn(c.exchangeKey, KeyAlgorithm::rsa);
  if (key == nullptr) return sw::keyNotFound;
  if (wrapped.size() != key->bits / 8) return sw::wrongLength;
  auto secret = rsaUnwrap(*key, wrapped);
  if (!secret) return sw::wrongData;
  return std::move(*secret);
}

Parsed<Bytes> unwrapSm2(const ContainerState& c, ByteReader& r, std::uint32_t recordLength) {
  if (recordLength < kEccRecordFixed || r.remaining() != recordLength - kEccRecordDropped) {
    return sw::wrongLength;
  }
  if (const auto word = expectU32LE(r, kSm2Bits); word != sw::ok) return word;
  // CipherLen may be shorter than the record's cipher area; the rest is not
  // looked at.
  Sm2Cipher cipher;
  for (auto* value : {&cipher.c1.x, &cipher.c1.y, &cipher.hash}) {
    const auto bytes = *r.take(kSm2Size);
    std::copy(bytes.begin(), bytes.end(), value->begin());
  }
  const auto length = *r.u32LE();
  if (length == 0 || length > r.remaining()) return sw::wrongLength;
  const auto c2 = *r.take(length);
  cipher.cipher.assign(c2.begin(), c2.end());
  const KeyPair* key = keyIn(c.exchangeKey, KeyAlgorithm::sm2);
  if (key == nullptr) return sw::keyNotFound;
  auto secret = sm2Decrypt(key->privateKey, cipher);
  if (!secret) return sw::wrongData;
  return std::move(*secret);
}

}  // namespace

// P1 0 the signing key, 1 the exchange key; Ref4. Answers BitLen (4,
// big-endian), then RSA modulus (BitLen/8) and exponent (4), or SM2 X, Y.
// An empty slot answers 6A82.
Answer answerExportPublicKey(CardState& card, const Command& cmd) {
  if ((cmd.p1() != kExportSigning && cmd.p1() != kExportExchange) || cmd.p2() != 0) {
    return Answer::status(sw::incorrectP1P2);
  }
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, false);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  if (!r.atEnd()) return Answer::status(sw::wrongLength);
  const ContainerState& c = *std::get<KeyHome>(home).container;
  const auto& slot = cmd.p1() == kExportSigning ? c.signKey : c.exchangeKey;
  if (!slot) return Answer::status(sw::keyNotFound);
  Answer a;
  ByteWriter w(a.data);
  w.u32BE(slot->bits);
  if (slot->algorithm == KeyAlgorithm::rsa) {
    const auto n = rsaNumbersOf(*slot);
    if (!n) return Answer::status(sw::noPreciseDiagnosis);
    w.bytes(n->modulus);
    w.bytes(n->exponent);
  } else {
    const auto p = sm2PublicOf(slot->privateKey);
    if (!p) return Answer::status(sw::noPreciseDiagnosis);
    writeEccPoint(w, *p);
  }
  return a;
}

// Ref4, AlgID (4), wrapped length (4), then the key wrapped for the
// container's exchange key: RSA PKCS#1 v1.5 (128 or 256 bytes), or an SM2
// ciphertext as BitLen (4), X, Y, HASH, CipherLen (4), cipher. Needs the user
// PIN. Answers the new key's KeyID (2).
Answer answerImportSessionKey(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto algId = r.u32LE();
  const auto wrappedLength = r.u32LE();
  if (!algId || !wrappedLength) return Answer::status(sw::wrongLength);
  const auto length = sessionKeyLength(card.persistent, *algId);
  if (!length) return Answer::status(sw::incorrectP1P2);
  const KeyHome& h = std::get<KeyHome>(home);
  Parsed<Bytes> secret = sw::wrongLength;
  if (rsaWrapped(*wrappedLength)) {
    if (r.remaining() != *wrappedLength) return Answer::status(sw::wrongLength);
    secret = unwrapRsa(*h.container, *r.take(*wrappedLength));
  } else {
    secret = unwrapSm2(*h.container, r, *wrappedLength);
  }
  if (auto refused = refusalOf(secret)) return Answer::status(*refused);
  auto& key = std::get<Bytes>(secret);
  // A key of another length was not wrapped for this algorithm.
  const AddedKey added = key.size() == *length
                             ? addSessionKey(card, h.app->id, h.container->id, *algId, key)
                             : AddedKey{sw::wrongData};
  OPENSSL_cleanse(key.data(), key.size());
  if (!added.ok()) return Answer::status(added.sw);
  Answer a;
  ByteWriter(a.data).u16BE(added.keyId);
  return a;
}

}  // namespace tokensim
