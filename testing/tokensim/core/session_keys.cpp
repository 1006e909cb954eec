/*
 * Keeps the volatile session-key table in card.session.sessionKeys and numbers its keys from the
 * persistent lastKeyId counter. addSessionKey checks the key's length against its algorithm,
 * applies the table limit and assigns the next KeyID. makeSessionKey draws random bytes of the
 * algorithm's length and stores them through addSessionKey. findSessionKey matches all three
 * KeyRef numbers, and dropSessionKeys removes an application's or one container's keys.
 */
#include "session_keys.h"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "algorithm_ids.h"
#include "bytes.h"

namespace tokensim {

namespace {

// Lengths a key set in plain may have; the init decides what it is for.
constexpr std::array<std::size_t, 3> kPlainKeyLengths = {8, 16, 24};

constexpr std::array<std::uint32_t, 3> kSm4Ids = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_MAC};
constexpr std::array<std::uint32_t, 3> kSm1Ids = {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SM1_MAC};

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::optional<KeyRef> readKeyRef(std::span<const std::uint8_t> data) {
  if (data.size() < kKeyRefSize) return std::nullopt;
  // The fields are read two bytes each at offsets 0, 2 and 4, first byte high: 00 01 00 02 00 07
  // gives AppID 1, ContainerID 2, KeyID 7. Bytes after the first six are ignored.
  return KeyRef{readU16BE(data), readU16BE(data.subspan(2)), readU16BE(data.subspan(4))};
}

std::optional<std::size_t> sessionKeyLength(const PersistentState& card, std::uint32_t algId) {
  if (contains(kSm4Ids, algId)) return 16;
  // The SM1 identifiers count only when the card's sm1StandIn flag is set; otherwise they fall
  // through to nullopt like any unknown algorithm.
  if (card.sm1StandIn && contains(kSm1Ids, algId)) return 16;
  return std::nullopt;
}

AddedKey addSessionKey(CardState& card, std::uint16_t appId, std::uint16_t containerId,
                       std::uint32_t algId, std::span<const std::uint8_t> key) {
  if (algId == 0) {
    if (std::find(kPlainKeyLengths.begin(), kPlainKeyLengths.end(), key.size()) ==
        kPlainKeyLengths.end()) {
      return {sw::wrongLength};
    }
  } else {
    const auto length = sessionKeyLength(card.persistent, algId);
    if (!length) return {sw::incorrectP1P2};
    if (key.size() != *length) return {sw::wrongLength};
  }
  auto& keys = card.session.sessionKeys;
  auto& last = card.persistent.lastKeyId;
  // KeyIDs are never reused, so once the counter reaches 0xFFFF no further key can be added. This
  // is tested before any eviction, so a refused key drops nothing.
  if (last == 0xFFFF) return {sw::noRoom};
  // A full fixed table takes no key until a reset: nothing the host sends
  // frees one.
  if (keys.size() >= kSessionKeysMax && card.persistent.fixedKeyTable) return {sw::noRoom};
  // Otherwise a full table makes room by dropping the least recently made
  // key; its KeyID is never handed out again, so a handle to it finds nothing.
  if (keys.size() >= kSessionKeysMax) {
    // Keys are only appended at the back, so the front is the oldest; its bytes are wiped before
    // erase releases the storage.
    OPENSSL_cleanse(keys.front().key.data(), keys.front().key.size());
    keys.erase(keys.begin());
  }
  ++last;
  SessionKey k;
  k.appId = appId;
  k.containerId = containerId;
  k.keyId = last;
  k.algId = algId;
  k.key.assign(key.begin(), key.end());
  keys.push_back(std::move(k));
  return {sw::ok, last};
}

AddedKey makeSessionKey(CardState& card, std::uint16_t appId, std::uint16_t containerId,
                        std::uint32_t algId, std::vector<std::uint8_t>& key) {
  const auto length = sessionKeyLength(card.persistent, algId);
  if (!length) return {sw::incorrectP1P2};
  std::vector<std::uint8_t> fresh(*length);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return {sw::noPreciseDiagnosis};
  const auto added = addSessionKey(card, appId, containerId, algId, fresh);
  if (added.ok()) {
    key = std::move(fresh);
  } else {
    // On refusal the random bytes are wiped and the caller's `key` is left untouched.
    OPENSSL_cleanse(fresh.data(), fresh.size());
  }
  return added;
}

SessionKey* findSessionKey(CardState& card, const KeyRef& ref) {
  auto& keys = card.session.sessionKeys;
  const auto it = std::find_if(keys.begin(), keys.end(), [&](const SessionKey& k) {
    return k.keyId == ref.keyId && k.appId == ref.appId && k.containerId == ref.containerId;
  });
  return it == keys.end() ? nullptr : &*it;
}

void dropSessionKeys(CardState& card, std::uint16_t appId, std::optional<std::uint16_t> containerId) {
  std::erase_if(card.session.sessionKeys, [&](const SessionKey& k) {
    return k.appId == appId && (!containerId || k.containerId == *containerId);
  });
}

}  // namespace tokensim
