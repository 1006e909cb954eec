// The application records of the state file: an application with its PINs
// (keys and counters), files, containers, key pairs and certificates, each
// a nested record with tags of its own.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "card_state.h"
#include "tlv.h"

namespace tokensim {

// Adds the application's records to `w` (the value of its record).
void encodeApplication(TlvWriter& w, const Application& app);
bool decodeApplication(std::span<const std::uint8_t> value, Application& app);

// Whether the loaded objects hang together (identifiers, names, counters,
// sizes, space); the reason when they do not.
std::optional<std::string> objectsProblem(const CardState& card);

}  // namespace tokensim
