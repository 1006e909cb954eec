// The card's table of session keys. Keys are volatile (a reset clears them);
// the counter that hands out KeyIDs is persistent, so that a KeyID never
// names a different key, not even after a reset: a host handle that outlived
// its key finds nothing rather than someone else's key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card_state.h"
#include "status_words.h"

namespace tokensim {

// At most this many keys at once; one more replaces the least recently made
// key, so that the table never fills up for good, or, on a card made with a
// fixed key table, answers 6A84 until a reset empties it.
inline constexpr std::size_t kSessionKeysMax = 16;

// KeyRef: AppID (2), ContainerID (2), KeyID (2), each first byte high. A key
// set in plain has AppID and ContainerID 0000.
inline constexpr std::size_t kKeyRefSize = 6;

struct KeyRef {
  std::uint16_t appId = 0;
  std::uint16_t containerId = 0;
  std::uint16_t keyId = 0;
};

// The KeyRef at the start of command data; nullopt when it is shorter.
std::optional<KeyRef> readKeyRef(std::span<const std::uint8_t> data);

// The key length of a session-key algorithm: 16 for SM4 ECB, CBC and MAC, and
// for the SM1 identifiers when the card runs the SM1 stand-in; nullopt for
// everything else.
std::optional<std::size_t> sessionKeyLength(const PersistentState& card, std::uint32_t algId);

// A new key's KeyID, or the status word that refuses it.
struct AddedKey {
  std::uint16_t sw = sw::ok;  // 9000, 6A84 (KeyIDs used up, a fixed table full), 6A86, 6700
  std::uint16_t keyId = 0;
  bool ok() const { return sw == sw::ok; }
};

// Stores a key of `algId` for AppID/ContainerID (0/0 for a key set in
// plain). A non-zero algId must be one that sessionKeyLength() knows (6A86)
// and the key of its length (6700); algId 0 takes a key of 8, 16 or 24
// bytes, and the algorithm then comes with each init.
AddedKey addSessionKey(CardState& card, std::uint16_t appId, std::uint16_t containerId,
                       std::uint32_t algId, std::span<const std::uint8_t> key);

// A new random key of `algId` (sessionKeyLength() bytes), stored as above;
// for the commands that make a key and hand it out wrapped. `key` receives
// the key bytes on success.
AddedKey makeSessionKey(CardState& card, std::uint16_t appId, std::uint16_t containerId,
                        std::uint32_t algId, std::vector<std::uint8_t>& key);

// The key a KeyRef names (all three numbers must match); nullptr when none.
SessionKey* findSessionKey(CardState& card, const KeyRef& ref);

// Forgets the keys of an application (containerId nullopt) or of one of its
// containers, when those are deleted.
void dropSessionKeys(CardState& card, std::uint16_t appId,
                     std::optional<std::uint16_t> containerId = std::nullopt);

}  // namespace tokensim
