// Reading the fields that many commands share: P1 P2, the PIN type and the
// application that an AppID names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "apdu.h"
#include "bytes.h"
#include "card_objects.h"
#include "card_state.h"

namespace tokensim {

inline constexpr std::size_t kAppIdSize = 2;

inline bool p1p2Zero(const Command& cmd) { return cmd.p1() == 0 && cmd.p2() == 0; }

// P1 00, P2 the PIN type (0 administrator, 1 user).
inline std::optional<PinType> pinTypeOf(const Command& cmd) {
  if (cmd.p1() != 0 || cmd.p2() > 1) return std::nullopt;
  return static_cast<PinType>(cmd.p2());
}

inline PinState& pinOf(Application& app, PinType type) {
  return type == PinType::admin ? app.admin : app.user;
}

// The application of an AppID given as two bytes, first byte high.
inline Application* applicationOf(CardState& card, std::span<const std::uint8_t> appId) {
  if (appId.size() < kAppIdSize) return nullptr;
  return findById(card.persistent.applications, readU16BE(appId));
}

// The application of a command whose P1 P2 are the AppID.
inline Application* applicationOfP1P2(CardState& card, const Command& cmd) {
  return applicationOf(card, std::span<const std::uint8_t>(cmd.header).subspan(2, kAppIdSize));
}

inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tokensim
