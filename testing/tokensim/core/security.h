// The card's security state: which accounts the session holds for an
// application, and whether that meets a rights value.
#pragma once

#include <cstdint>

#include "card_state.h"

namespace tokensim {

// The account bit of a PIN type (rights::admin or rights::user).
std::uint8_t accountOf(PinType type);

// Whether the session holds the rights for the application: anyone (0xFF)
// always, otherwise a verified PIN whose account bit the rights carry.
bool granted(const SessionState& session, std::uint16_t appId, std::uint32_t needed);

void grant(SessionState& session, std::uint16_t appId, PinType type);
void revoke(SessionState& session, std::uint16_t appId, PinType type);

// Some PIN of some application is verified.
bool anyPinVerified(const SessionState& session);

}  // namespace tokensim
