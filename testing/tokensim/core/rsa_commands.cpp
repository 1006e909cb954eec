#include "rsa_commands.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "command_args.h"
#include "key_slots.h"
#include "session_keys.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBitsField = 2;  // bit length of the generation commands, big-endian
// PKCS#1 v1.5 block type 1 needs 11 bytes of its own.
constexpr std::size_t kPkcs1Overhead = 11;
// RSAPRIVATEKEYBLOBEX: BitLen, then fields of 256 and 128 bytes, each value
// right-aligned.
constexpr std::size_t kBlobWide = 256;
constexpr std::size_t kBlobHalf = 128;
constexpr std::size_t kPrivateBlobSize = 4 + kBlobWide + 4 + kBlobWide + 5 * kBlobHalf;
// Import: four bytes between the wrapped key and the enciphered key's
// length, not looked at.
constexpr std::size_t kImportGap = 4;

std::size_t modulusBytes(std::uint32_t bits) { return bits / 8; }

Answer publicKeyAnswer(const RsaNumbers& n) {
  Answer a;
  ByteWriter w(a.data);
  w.bytes(n.modulus);
  w.bytes(n.exponent);
  return a;
}

// Generates into the slot of `spec`: data Ref4, bit length (2, big-endian).
Answer generateInto(CardState& card, const Command& cmd, std::uint8_t spec) {
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto bits = r.u16BE();
  if (!bits || !r.atEnd()) return Answer::status(sw::wrongLength);
  if (!rsaBitsSupported(*bits)) return Answer::status(sw::incorrectP1P2);
  auto key = generateRsaKey(*bits);
  const auto numbers = key ? rsaNumbersOf(*key) : std::nullopt;
  if (!numbers) return Answer::status(sw::noPreciseDiagnosis);
  ContainerState& c = *std::get<KeyHome>(home).container;
  const auto stored = storeKey(card, c, *slotOf(c, spec), std::move(*key));
  if (stored != sw::ok) return Answer::status(stored);
  return publicKeyAnswer(*numbers);
}

// A value right-aligned in a field of `field` bytes, cut to `width`; the
// bytes in front must be zero.
std::optional<Bytes> rightAligned(ByteReader& r, std::size_t field, std::size_t width,
                                  bool& wellFormed) {
  const auto bytes = r.take(field);
  if (!bytes) return std::nullopt;
  const auto front = bytes->first(field - width);
  wellFormed =
      wellFormed && std::all_of(front.begin(), front.end(), [](std::uint8_t b) { return b == 0; });
  return Bytes(bytes->end() - static_cast<std::ptrdiff_t>(width), bytes->end());
}

// The 1160-byte RSAPRIVATEKEYBLOBEX.
Parsed<RsaNumbers> readPrivateBlob(ByteReader& r) {
  const auto bits = r.u32LE();
  if (!bits || r.remaining() != kPrivateBlobSize - 4) return sw::wrongLength;
  if (!rsaBitsSupported(*bits)) return sw::incorrectP1P2;
  RsaNumbers n;
  n.bits = *bits;
  const std::size_t wide = modulusBytes(*bits);
  const std::size_t half = wide / 2;
  bool wellFormed = true;
  auto modulus = rightAligned(r, kBlobWide, wide, wellFormed);
  auto exponent = r.take(kRsaExponentSize);
  auto d = rightAligned(r, kBlobWide, wide, wellFormed);
  auto p = rightAligned(r, kBlobHalf, half, wellFormed);
  auto q = rightAligned(r, kBlobHalf, half, wellFormed);
  auto dp = rightAligned(r, kBlobHalf, half, wellFormed);
  auto dq = rightAligned(r, kBlobHalf, half, wellFormed);
  auto qinv = rightAligned(r, kBlobHalf, half, wellFormed);
  if (!modulus || !exponent || !d || !p || !q || !dp || !dq || !qinv) return sw::wrongLength;
  if (!wellFormed) return sw::wrongData;
  n.modulus = std::move(*modulus);
  n.exponent.assign(exponent->begin(), exponent->end());
  n.privateExponent = std::move(*d);
  n.prime1 = std::move(*p);
  n.prime2 = std::move(*q);
  n.exponent1 = std::move(*dp);
  n.exponent2 = std::move(*dq);
  n.coefficient = std::move(*qinv);
  return n;
}

Answer resultAnswer(std::optional<Bytes> result, std::uint16_t failure) {
  if (!result) return Answer::status(failure);
  return Answer{std::move(*result), sw::ok};
}

// P1 P2 of the sign and verify commands.
bool signP1P2(const Command& cmd) { return cmd.p1() == 0x02 && cmd.p2() == 0x02; }

}  // namespace

// Data: bit length (2, big-endian). Answers modulus, exponent (4), private
// exponent, then the primes and CRT values (bits/16 bytes each).
Answer answerGenExtRSAKey(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kBitsField) return Answer::status(sw::wrongLength);
  const std::uint16_t bits = readU16BE(cmd.data);
  if (!rsaBitsSupported(bits)) return Answer::status(sw::incorrectP1P2);
  const auto key = generateRsaKey(bits);
  const auto n = key ? rsaNumbersOf(*key) : std::nullopt;
  if (!n) return Answer::status(sw::noPreciseDiagnosis);
  Answer a;
  ByteWriter w(a.data);
  for (const auto* part : {&n->modulus, &n->exponent, &n->privateExponent, &n->prime1, &n->prime2,
                           &n->exponent1, &n->exponent2, &n->coefficient}) {
    w.bytes(*part);
  }
  return a;
}

// The container's signing pair; needs the user PIN. Answers modulus and
// exponent (4).
Answer answerGenRSAKeyPair(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  return generateInto(card, cmd, kSigningSpec);
}

Answer answerGenRSAKeyPairEx(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  return generateInto(card, cmd, *spec);
}

// Ref4, symmetric AlgID (4), wrapped-key length (4), the symmetric key
// wrapped (PKCS#1 v1.5) under the container's signing public key, 4 bytes,
// enciphered length (4), the PKCS#1 RSAPrivateKey DER enciphered under the
// symmetric key. The pair becomes the exchange pair; needs the user PIN.
Answer answerImportRSAKeyPair(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto algId = r.u32LE();
  const auto wrappedLength = r.u32LE();
  const auto wrapped = wrappedLength ? r.take(*wrappedLength) : std::nullopt;
  const auto gap = r.take(kImportGap);
  const auto enciphered = [&]() -> std::optional<std::span<const std::uint8_t>> {
    const auto length = r.u32LE();
    return length ? r.take(*length) : std::nullopt;
  }();
  if (!algId || !wrapped || !gap || !enciphered || !r.atEnd())
    return Answer::status(sw::wrongLength);
  ContainerState& c = *std::get<KeyHome>(home).container;
  const KeyPair* signing = keyIn(c.signKey, KeyAlgorithm::rsa);
  if (signing == nullptr) return Answer::status(sw::keyNotFound);
  auto symmetric = rsaUnwrap(*signing, *wrapped);
  if (!symmetric) return Answer::status(sw::wrongData);
  auto der = decipherImported(card.persistent, *algId, *symmetric, *enciphered);
  OPENSSL_cleanse(symmetric->data(), symmetric->size());
  if (auto refused = refusalOf(der)) return Answer::status(*refused);
  auto& derBytes = std::get<Bytes>(der);
  auto key = rsaKeyFromDer(derBytes);
  OPENSSL_cleanse(derBytes.data(), derBytes.size());
  if (!key) return Answer::status(sw::wrongData);
  return Answer::status(storeKey(card, c, c.exchangeKey, std::move(*key)));
}

// P2 the key spec; Ref4 and the 1160-byte RSAPRIVATEKEYBLOBEX. The numbers
// must make one key (6A80); needs the user PIN.
Answer answerImportRSAKeyPairEx(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  auto numbers = readPrivateBlob(r);
  if (auto refused = refusalOf(numbers)) return Answer::status(*refused);
  auto key = rsaKeyFromNumbers(std::get<RsaNumbers>(numbers));
  if (!key) return Answer::status(sw::wrongData);
  ContainerState& c = *std::get<KeyHome>(home).container;
  return Answer::status(storeKey(card, c, *slotOf(c, *spec), std::move(*key)));
}

// P1 P2 02 02; Ref4, then the data, signed as given with PKCS#1 v1.5 block
// type 1 under the signing key (the host puts a DigestInfo in when it wants
// one). Needs the user PIN. Answers the signature (the modulus length).
Answer answerRSASignData(CardState& card, const Command& cmd) {
  if (!signP1P2(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const KeyPair* key = keyIn(std::get<KeyHome>(home).container->signKey, KeyAlgorithm::rsa);
  if (key == nullptr) return Answer::status(sw::keyNotFound);
  const auto data = *r.take(r.remaining());
  if (data.empty() || data.size() > modulusBytes(key->bits) - kPkcs1Overhead) {
    return Answer::status(sw::wrongLength);
  }
  return resultAnswer(rsaSign(*key, data), sw::noPreciseDiagnosis);
}

// P1 P2 02 02; RPub, data length (4), data, signature length (4),
// signature. 9000 when the signature is the data's under PKCS#1 v1.5 block
// type 1, 6988 otherwise.
Answer answerRSAVerify(CardState&, const Command& cmd) {
  if (!signP1P2(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto key = readRsaPublic(r);
  if (auto refused = refusalOf(key)) return Answer::status(*refused);
  const auto dataLength = r.u32LE();
  const auto data = dataLength ? r.take(*dataLength) : std::nullopt;
  const auto signatureLength = data ? r.u32LE() : std::nullopt;
  const auto signature = signatureLength ? r.take(*signatureLength) : std::nullopt;
  if (!signature || !r.atEnd()) return Answer::status(sw::wrongLength);
  return Answer::status(
      rsaVerify(std::get<RsaPublic>(key), *data, *signature) ? sw::ok : sw::signatureInvalid);
}

// Ref4, AlgID (4), RPub. A fresh session key of the AlgID for the container,
// wrapped with PKCS#1 v1.5 under the public key. Answers KeyID (2) and the
// wrapped key (the modulus length).
Answer answerRSAExportSessionKey(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, false);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto algId = r.u32LE();
  if (!algId) return Answer::status(sw::wrongLength);
  auto recipient = readRsaPublic(r);
  if (auto refused = refusalOf(recipient)) return Answer::status(*refused);
  if (!r.atEnd()) return Answer::status(sw::wrongLength);
  const auto length = sessionKeyLength(card.persistent, *algId);
  if (!length) return Answer::status(sw::incorrectP1P2);
  auto secret = randomSecret(*length);
  if (!secret) return Answer::status(sw::noPreciseDiagnosis);
  // Wrapped before it is stored, so that a key the host cannot receive is
  // never kept.
  const auto wrapped = rsaWrap(std::get<RsaPublic>(recipient), *secret);
  if (!wrapped) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return Answer::status(sw::wrongData);
  }
  const KeyHome& h = std::get<KeyHome>(home);
  const auto added = addSessionKey(card, h.app->id, h.container->id, *algId, *secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!added.ok()) return Answer::status(added.sw);
  Answer a;
  ByteWriter w(a.data);
  w.u16BE(added.keyId);
  w.bytes(*wrapped);
  return a;
}

// RPub, input length (4), input: the raw public operation on the input as
// an integer below the modulus (6A80 otherwise). Answers the modulus length.
Answer answerExtRSAPubKeyOperation(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto key = readRsaPublic(r);
  if (auto refused = refusalOf(key)) return Answer::status(*refused);
  const auto length = r.u32LE();
  const auto input = length ? r.take(*length) : std::nullopt;
  const auto& k = std::get<RsaPublic>(key);
  if (!input || !r.atEnd() || input->empty() || input->size() > modulusBytes(k.bits)) {
    return Answer::status(sw::wrongLength);
  }
  return resultAnswer(rsaPublicRaw(k, *input), sw::wrongData);
}

// BitLen (4), Prime1, Prime2, Prime1Exponent, Prime2Exponent, Coefficient
// (BitLen/16 bytes each), input length (4), input: the raw private
// operation by the CRT. Answers the modulus length.
Answer answerExtRSAPriKeyOperation(CardState&, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  const auto bits = r.u32LE();
  if (!bits) return Answer::status(sw::wrongLength);
  if (!rsaBitsSupported(*bits)) return Answer::status(sw::incorrectP1P2);
  RsaNumbers crt;
  for (auto* field : {&crt.prime1, &crt.prime2, &crt.exponent1, &crt.exponent2, &crt.coefficient}) {
    const auto value = r.take(*bits / 16);
    if (!value) return Answer::status(sw::wrongLength);
    field->assign(value->begin(), value->end());
  }
  const auto length = r.u32LE();
  const auto input = length ? r.take(*length) : std::nullopt;
  if (!input || !r.atEnd() || input->empty() || input->size() > modulusBytes(*bits)) {
    return Answer::status(sw::wrongLength);
  }
  auto result = rsaCrtRaw(*bits, crt, *input);
  for (auto* field : {&crt.prime1, &crt.prime2, &crt.exponent1, &crt.exponent2, &crt.coefficient}) {
    OPENSSL_cleanse(field->data(), field->size());
  }
  return resultAnswer(std::move(result), sw::wrongData);
}

// P2 the key spec; Ref4, input: the raw private operation with the
// container's key (for decryption and for signatures the host pads). Needs
// the user PIN. Answers the modulus length.
Answer answerRSAPriDecrypt(CardState& card, const Command& cmd) {
  const auto spec = keySpecOf(cmd);
  if (!spec) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const KeyPair* key = keyIn(*slotOf(*std::get<KeyHome>(home).container, *spec), KeyAlgorithm::rsa);
  if (key == nullptr) return Answer::status(sw::keyNotFound);
  const auto input = *r.take(r.remaining());
  if (input.empty() || input.size() > modulusBytes(key->bits))
    return Answer::status(sw::wrongLength);
  return resultAnswer(rsaPrivateRaw(*key, input), sw::wrongData);
}

}  // namespace tokensim
