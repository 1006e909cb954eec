#include "agreement_commands.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "command_args.h"
#include "key_slots.h"
#include "session_keys.h"
#include "sm2_z.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ENTL, the ID's length in bits, has 16 bits.
constexpr std::uint32_t kIdMax = 0xFFFF / 8;

// The data both key-making commands share: Ref4, AlgID (4), the other
// side's public key and temporary public key, the other side's ID length
// (4) and ID, the own ID length (4) and ID.
struct ExchangeRequest {
  KeyHome home;
  std::uint32_t algId = 0;
  Sm2Point peer;
  Sm2Point peerTemp;
  std::span<const std::uint8_t> peerId;
  std::span<const std::uint8_t> ownId;
};

Parsed<std::span<const std::uint8_t>> readId(ByteReader& r) {
  const auto length = r.u32LE();
  if (!length) return sw::wrongLength;
  if (*length > kIdMax) return sw::incorrectP1P2;
  const auto id = r.take(*length);
  if (!id) return sw::wrongLength;
  return *id;
}

Parsed<ExchangeRequest> readRequest(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return sw::incorrectP1P2;
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, true);
  if (auto refused = refusalOf(home)) return *refused;
  ExchangeRequest q;
  q.home = std::get<KeyHome>(home);
  const auto algId = r.u32LE();
  if (!algId) return sw::wrongLength;
  q.algId = *algId;
  for (auto* point : {&q.peer, &q.peerTemp}) {
    auto p = readEccPublic(r);
    if (auto refused = refusalOf(p)) return *refused;
    *point = std::get<Sm2Point>(p);
  }
  for (auto* id : {&q.peerId, &q.ownId}) {
    auto parsed = readId(r);
    if (auto refused = refusalOf(parsed)) return *refused;
    *id = std::get<std::span<const std::uint8_t>>(parsed);
  }
  if (!r.atEnd()) return sw::wrongLength;
  return q;
}

// The container's SM2 exchange key with its public point.
struct OwnKey {
  const KeyPair* key = nullptr;
  Sm2Point pub;
};

Parsed<OwnKey> exchangeKeyOf(const ContainerState& c) {
  OwnKey own;
  own.key = keyIn(c.exchangeKey, KeyAlgorithm::sm2);
  if (own.key == nullptr) return sw::keyNotFound;
  const auto pub = sm2PublicOf(own.key->privateKey);
  if (!pub) return sw::noPreciseDiagnosis;
  own.pub = *pub;
  return own;
}

PendingAgreement* pendingOf(SessionState& s, const KeyHome& home) {
  const auto it =
      std::find_if(s.agreements.begin(), s.agreements.end(), [&](const PendingAgreement& p) {
        return p.appId == home.app->id && p.containerId == home.container->id;
      });
  return it == s.agreements.end() ? nullptr : &*it;
}

// The agreed key stored for the container; its KeyID, or the refusal.
AddedKey agree(CardState& card, const ExchangeRequest& q, const OwnKey& own,
               std::span<const std::uint8_t> tempKey, bool initiator) {
  const auto length = sessionKeyLength(card.persistent, q.algId);
  if (!length) return {sw::incorrectP1P2};
  const auto zPeer = sm2Z(q.peer.x, q.peer.y, q.peerId);
  const auto zOwn = sm2Z(own.pub.x, own.pub.y, q.ownId);
  if (!zPeer || !zOwn) return {sw::noPreciseDiagnosis};
  Sm2ExchangeInput in;
  in.ownPrivate = own.key->privateKey;
  in.ownTempPrivate = tempKey;
  in.peerPublic = q.peer;
  in.peerTempPublic = q.peerTemp;
  in.zInitiator = initiator ? *zOwn : *zPeer;
  in.zResponder = initiator ? *zPeer : *zOwn;
  in.length = *length;
  auto key = sm2ExchangeKey(in);
  if (!key) return {sw::wrongData};
  const auto added = addSessionKey(card, q.home.app->id, q.home.container->id, q.algId, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return added;
}

}  // namespace

// The sponsor: Ref4, AlgID (4). A temporary key pair for the container's
// next GenerateKeyWithECC (replacing one made before). The container needs
// an SM2 exchange key. Answers 00 00 01 00, X, Y of the temporary key.
Answer answerGenerateAgreementDataWithECC(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  auto home = keyHomeOf(card, r, false);
  if (auto refused = refusalOf(home)) return Answer::status(*refused);
  const auto algId = r.u32LE();
  if (!algId || !r.atEnd()) return Answer::status(sw::wrongLength);
  const KeyHome& h = std::get<KeyHome>(home);
  if (keyIn(h.container->exchangeKey, KeyAlgorithm::sm2) == nullptr)
    return Answer::status(sw::keyNotFound);
  if (!sessionKeyLength(card.persistent, *algId)) return Answer::status(sw::incorrectP1P2);
  auto temp = generateSm2Key();
  const auto tempPub = temp ? sm2PublicOf(temp->privateKey) : std::nullopt;
  if (!tempPub) return Answer::status(sw::noPreciseDiagnosis);
  PendingAgreement* pending = pendingOf(card.session, h);
  if (pending == nullptr) {
    pending = &card.session.agreements.emplace_back();
    pending->appId = h.app->id;
    pending->containerId = h.container->id;
  }
  std::copy(temp->privateKey.begin(), temp->privateKey.end(), pending->tempKey.begin());
  OPENSSL_cleanse(temp->privateKey.data(), temp->privateKey.size());
  Answer a;
  ByteWriter w(a.data);
  writeEccPrefix(w);
  writeEccPoint(w, *tempPub);
  return a;
}

// The responder: Ref4, AlgID, the sponsor's public and temporary public
// keys, the sponsor's ID, the own ID. Needs the user PIN and the container's
// SM2 exchange key. Answers 00 00 01 00, X, Y of the own temporary key,
// 00 00, KeyID.
Answer answerGenerateAgreementDataAndKeyWithECC(CardState& card, const Command& cmd) {
  auto request = readRequest(card, cmd);
  if (auto refused = refusalOf(request)) return Answer::status(*refused);
  const auto& q = std::get<ExchangeRequest>(request);
  auto own = exchangeKeyOf(*q.home.container);
  if (auto refused = refusalOf(own)) return Answer::status(*refused);
  auto temp = generateSm2Key();
  const auto tempPub = temp ? sm2PublicOf(temp->privateKey) : std::nullopt;
  if (!tempPub) return Answer::status(sw::noPreciseDiagnosis);
  const auto added = agree(card, q, std::get<OwnKey>(own), temp->privateKey, false);
  OPENSSL_cleanse(temp->privateKey.data(), temp->privateKey.size());
  if (!added.ok()) return Answer::status(added.sw);
  Answer a;
  ByteWriter w(a.data);
  writeEccPrefix(w);
  writeEccPoint(w, *tempPub);
  w.u16BE(0);
  w.u16BE(added.keyId);
  return a;
}

// The sponsor again: Ref4, AlgID, the responder's public and temporary
// public keys, the responder's ID, the own ID. Uses up the temporary key of
// GenerateAgreementDataWithECC (6985 without one). Needs the user PIN.
// Answers 00 00, KeyID.
Answer answerGenerateKeyWithECC(CardState& card, const Command& cmd) {
  auto request = readRequest(card, cmd);
  if (auto refused = refusalOf(request)) return Answer::status(*refused);
  const auto& q = std::get<ExchangeRequest>(request);
  auto own = exchangeKeyOf(*q.home.container);
  if (auto refused = refusalOf(own)) return Answer::status(*refused);
  PendingAgreement* pending = pendingOf(card.session, q.home);
  if (pending == nullptr) return Answer::status(sw::conditionsNotSatisfied);
  auto tempKey = pending->tempKey;
  std::erase_if(card.session.agreements, [&](const PendingAgreement& p) { return &p == pending; });
  const auto added = agree(card, q, std::get<OwnKey>(own), tempKey, true);
  OPENSSL_cleanse(tempKey.data(), tempKey.size());
  if (!added.ok()) return Answer::status(added.sw);
  Answer a;
  ByteWriter w(a.data);
  w.u16BE(0);
  w.u16BE(added.keyId);
  return a;
}

}  // namespace tokensim
