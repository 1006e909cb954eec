// The state-file records of the symmetric state: session keys with their
// running operations (session), the digest in progress (session), the seal
// area and the KeyID counter (persistent).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "card_state.h"
#include "tlv.h"

namespace tokensim {

// Each adds the object's records to `w` (the value of its record).
void encodeSessionKey(TlvWriter& w, const SessionKey& key);
bool decodeSessionKey(std::span<const std::uint8_t> value, SessionKey& key);
void encodeDigest(TlvWriter& w, const DigestState& digest);
bool decodeDigest(std::span<const std::uint8_t> value, DigestState& digest);

// Whether the loaded keys, operations, digest and seal area hang together;
// the reason when they do not.
std::optional<std::string> cryptoProblem(const CardState& card);

}  // namespace tokensim
