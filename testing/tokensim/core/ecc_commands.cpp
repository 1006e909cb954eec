#include "ecc_commands.h"

#include <openssl/crypto.h>

#include "algorithm_ids.h"
#include "command_args.h"
#include "key_slots.h"
#include "session_keys.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed cipher area of the container decryption.
constexpr std::size_t kCipherArea = 512;
// The enciphered private key of an enveloped pair.
constexpr std::uint32_t kEncipheredKeySize = 32;

// Generates into the slot of `spec`: data Ref4, BitLen (4, 256).
Answer generateInto(CardState& card, const Command& cmd, std::uint8_t spec) {
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto bits = expectU32LE(r, kSm2Bits);
  if (bits != sw::ok) return Answer::status(bits);
  if (!r.atEnd()) return Answer::status(sw::wrongLength);
  auto key = generateSm2Key();
  const auto pub = key ? sm2PublicOf(key->privateKey) : std::nullopt;
  if (!pub) return Answer::status(sw::noPreciseDiagnosis);
  ContainerState& c = *std::get<KeyHome>(home).container;
  const auto stored = storeKey(card, c, *slotOf(c, spec), std::move(*key));
  if (stored != sw::ok) return Answer::status(stored);
  Answer a;
  ByteWriter w(a.data);
  writeEccPoint(w, *pub);
  return a;
}

// A private scalar read as 32 bytes.
std::optional<std::span<const std::uint8_t>> readScalar(ByteReader& r) { return r.take(kSm2Size); }

Answer cipherAnswer(const Sm2Cipher& c) {
  Answer a;
  ByteWriter w(a.data);
  writeEccCipher(w, c);
  return a;
}

}  // namespace

// The container's signing pair; needs the user PIN. Answers X (32), Y (32).
Answer answerGenECCKeyPair(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  return generateInto(card, cmd, kSigningSpec);
}

Answer answerGenECCKeyPairEx(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  return generateInto(card, cmd, *spec);
}

// No data. Answers X (32), Y (32) and the private key (32) of a pair the
// card does not keep.
Answer answerGeneExtECCKey(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (!cmd.data.empty()) return Answer::status(sw::wrongLength);
  const auto key = generateSm2Key();
  const auto pub = key ? sm2PublicOf(key->privateKey) : std::nullopt;
  if (!pub) return Answer::status(sw::noPreciseDiagnosis);
  Answer a;
  ByteWriter w(a.data);
  writeEccPoint(w, *pub);
  w.bytes(key->privateKey);
  return a;
}

// The enveloped pair: Ref4, SGD_SM2_3 (4), the symmetric AlgID (4), BitLen
// (4, 256), the symmetric key as an SM2 ciphertext for the container's
// signing key (X, Y, HASH, CipherLen (4), Cipher), the pair's bit length
// (4, 256), its public X and Y, 32 (4) and the private key enciphered under
// the symmetric key. The pair becomes the exchange pair; needs the user PIN.
Answer answerImportECCKeyPair(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  if (const auto word = expectU32LE(r, SGD_SM2_3); word != sw::ok) return Answer::status(word);
  const auto symmetricAlg = r.u32LE();
  if (!symmetricAlg) return Answer::status(sw::wrongLength);
  if (const auto word = expectU32LE(r, kSm2Bits); word != sw::ok) return Answer::status(word);
  auto wrapped = readEccCipher(r);
  if (auto refused = refusalOf(wrapped)) return Answer::status(*refused);
  if (const auto word = expectU32LE(r, kSm2Bits); word != sw::ok) return Answer::status(word);
  Sm2Point pub;
  const auto x = r.take(kSm2Size);
  const auto y = r.take(kSm2Size);
  if (!x || !y) return Answer::status(sw::wrongLength);
  std::copy(x->begin(), x->end(), pub.x.begin());
  std::copy(y->begin(), y->end(), pub.y.begin());
  if (const auto word = expectU32LE(r, kEncipheredKeySize); word != sw::ok)
    return Answer::status(word);
  const auto enciphered = r.take(kEncipheredKeySize);
  if (!enciphered || !r.atEnd()) return Answer::status(sw::wrongLength);

  ContainerState& c = *std::get<KeyHome>(home).container;
  const KeyPair* signing = keyIn(c.signKey, KeyAlgorithm::sm2);
  if (signing == nullptr) return Answer::status(sw::keyNotFound);
  auto symmetric = sm2Decrypt(signing->privateKey, std::get<Sm2Cipher>(wrapped));
  if (!symmetric) return Answer::status(sw::wrongData);
  auto privateKey = decipherImported(card.persistent, *symmetricAlg, *symmetric, *enciphered);
  OPENSSL_cleanse(symmetric->data(), symmetric->size());
  if (auto refused = refusalOf(privateKey)) return Answer::status(*refused);
  auto& d = std::get<Bytes>(privateKey);
  auto key = sm2KeyFrom(pub, d);
  OPENSSL_cleanse(d.data(), d.size());
  if (!key) return Answer::status(sw::wrongData);
  return Answer::status(storeKey(card, c, c.exchangeKey, std::move(*key)));
}

// P2 the key spec; Ref4, BitLen (4, 256), X, Y, private key (32). The point
// must be the private key's (6A80); needs the user PIN.
Answer answerImportECCKeyPairEx(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  auto pub = readEccPublic(r);
  if (auto refused = refusalOf(pub)) return Answer::status(*refused);
  const auto d = readScalar(r);
  if (!d || !r.atEnd()) return Answer::status(sw::wrongLength);
  auto key = sm2KeyFrom(std::get<Sm2Point>(pub), *d);
  if (!key) return Answer::status(sw::wrongData);
  ContainerState& c = *std::get<KeyHome>(home).container;
  return Answer::status(storeKey(card, c, *slotOf(c, *spec), std::move(*key)));
}

// P1 P2 02 00; Ref4 and a 32-byte digest, signed as given with the signing
// key. Needs the user PIN. Answers 00 00 01 00, r (32), s (32).
Answer answerECCSignData(CardState& card, const Command& cmd) {
  if (cmd.p1() != 0x02 || cmd.p2() != 0x00) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const KeyPair* key = keyIn(std::get<KeyHome>(home).container->signKey, KeyAlgorithm::sm2);
  if (key == nullptr) return Answer::status(sw::keyNotFound);
  if (r.remaining() != kSm2Size) return Answer::status(sw::wrongLength);
  const auto signature = sm2Sign(*key, *r.take(kSm2Size));
  if (!signature) return Answer::status(sw::noPreciseDiagnosis);
  Answer a;
  ByteWriter w(a.data);
  writeEccPrefix(w);
  w.bytes(*signature);
  return a;
}

// EPub, data length (4), a 32-byte digest, r (32), s (32). 9000 when the
// signature is the digest's, 6988 otherwise.
Answer answerECCVerify(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto key = readEccPublic(r);
  if (auto refused = refusalOf(key)) return Answer::status(*refused);
  const auto length = r.u32LE();
  const auto digest = length ? r.take(*length) : std::nullopt;
  const auto signature = r.take(2 * kSm2Size);
  if (!digest || !signature || !r.atEnd() || digest->size() != kSm2Size) {
    return Answer::status(sw::wrongLength);
  }
  return Answer::status(
      sm2Verify(std::get<Sm2Point>(key), *digest, *signature) ? sw::ok : sw::signatureInvalid);
}

// Ref4, EPub, AlgID (4). A fresh session key of the AlgID for the container,
// enciphered for the public key. Answers the ciphertext, then KeyID (2).
Answer answerECCExportSessionKey(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, false);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  auto recipient = readEccPublic(r);
  if (auto refused = refusalOf(recipient)) return Answer::status(*refused);
  const auto algId = r.u32LE();
  if (!algId || !r.atEnd()) return Answer::status(sw::wrongLength);
  const auto length = sessionKeyLength(card.persistent, *algId);
  if (!length) return Answer::status(sw::incorrectP1P2);
  auto secret = randomSecret(*length);
  if (!secret) return Answer::status(sw::noPreciseDiagnosis);
  const auto cipher = sm2Encrypt(std::get<Sm2Point>(recipient), *secret);
  if (!cipher) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return Answer::status(sw::noPreciseDiagnosis);
  }
  const KeyHome& h = std::get<KeyHome>(home);
  const auto added = addSessionKey(card, h.app->id, h.container->id, *algId, *secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!added.ok()) return Answer::status(added.sw);
  Answer a = cipherAnswer(*cipher);
  ByteWriter(a.data).u16BE(added.keyId);
  return a;
}

// EPub, plain length (4), plain data. Answers the ciphertext.
Answer answerExtECCEncrypt(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto key = readEccPublic(r);
  if (auto refused = refusalOf(key)) return Answer::status(*refused);
  const auto length = r.u32LE();
  const auto plain = length ? r.take(*length) : std::nullopt;
  if (!plain || plain->empty() || !r.atEnd()) return Answer::status(sw::wrongLength);
  const auto cipher = sm2Encrypt(std::get<Sm2Point>(key), *plain);
  if (!cipher) return Answer::status(sw::noPreciseDiagnosis);
  return cipherAnswer(*cipher);
}

// BitLen (4, 256), private key (32), ECiph. Answers the plain length (4,
// big-endian) and the plain data; 6A80 when C3 does not match.
Answer answerExtECCDecrypt(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  if (const auto word = expectU32LE(r, kSm2Bits); word != sw::ok) return Answer::status(word);
  const auto d = readScalar(r);
  if (!d) return Answer::status(sw::wrongLength);
  auto cipher = readEccCipher(r);
  if (auto refused = refusalOf(cipher)) return Answer::status(*refused);
  if (!r.atEnd()) return Answer::status(sw::wrongLength);
  auto plain = sm2Decrypt(*d, std::get<Sm2Cipher>(cipher));
  if (!plain) return Answer::status(sw::wrongData);
  Answer a;
  ByteWriter w(a.data);
  w.u32BE(static_cast<std::uint32_t>(plain->size()));
  w.bytes(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return a;
}

// P2 the key spec; Ref4, X, Y, HASH, CipherLen (4, 1 to 512) and a 512-byte
// cipher area whose first CipherLen bytes are C2. Needs the user PIN.
// Answers the plain data (CipherLen bytes).
Answer answerECCPriDecrypt(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kRef4Size + 3 * kSm2Size + 4 + kCipherArea) {
    return Answer::status(sw::wrongLength);
  }
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  Sm2Cipher c;
  for (auto* value : {&c.c1.x, &c.c1.y, &c.hash}) {
    const auto bytes = *r.take(kSm2Size);
    std::copy(bytes.begin(), bytes.end(), value->begin());
  }
  const auto length = *r.u32LE();
  if (length == 0 || length > kCipherArea) return Answer::status(sw::wrongLength);
  const auto area = *r.take(kCipherArea);
  c.cipher.assign(area.begin(), area.begin() + length);
  const KeyPair* key = keyIn(*slotOf(*std::get<KeyHome>(home).container, *spec), KeyAlgorithm::sm2);
  if (key == nullptr) return Answer::status(sw::keyNotFound);
  auto plain = sm2Decrypt(key->privateKey, c);
  if (!plain) return Answer::status(sw::wrongData);
  return Answer{std::move(*plain), sw::ok};
}

}  // namespace tokensim
