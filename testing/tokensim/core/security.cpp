/*
 * Keeps, per AppID, a bitmask of verified account bits in session.verified. grant ORs a PIN type's
 * bit in, and revoke clears that bit and erases the entry once its mask is zero. granted tests a
 * rights value against the mask, and anyPinVerified looks for any non-zero mask.
 */
#include "security.h"

#include <algorithm>

namespace tokensim {

std::uint8_t accountOf(PinType type) {
  return static_cast<std::uint8_t>(type == PinType::admin ? rights::admin : rights::user);
}

bool granted(const SessionState& session, std::uint16_t appId, std::uint32_t needed) {
  if (needed == rights::anyone) return true;
  const auto it = session.verified.find(appId);
  return it != session.verified.end() && (it->second & needed) != 0;
}

void grant(SessionState& session, std::uint16_t appId, PinType type) {
  session.verified[appId] |= accountOf(type);
}

void revoke(SessionState& session, std::uint16_t appId, PinType type) {
  const auto it = session.verified.find(appId);
  if (it == session.verified.end()) return;
  it->second &= static_cast<std::uint8_t>(~accountOf(type));
  if (it->second == 0) session.verified.erase(it);
}

bool anyPinVerified(const SessionState& session) {
  return std::any_of(session.verified.begin(), session.verified.end(),
                     [](const auto& entry) { return entry.second != 0; });
}

}  // namespace tokensim
