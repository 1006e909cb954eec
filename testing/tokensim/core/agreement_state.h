// The sponsor's pending agreements in the state file: one record each,
// AppID (2), ContainerID (2), the temporary private key (32).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card_state.h"

namespace tokensim {

std::vector<std::uint8_t> encodeAgreement(const PendingAgreement& agreement);
// Adds the record's agreement to the session; false for a malformed record
// or a second agreement of the same container.
bool decodeAgreement(std::span<const std::uint8_t> record, SessionState& session);

// Forgets the agreements of an application (containerId nullopt) or of one
// of its containers, when those are deleted: a container made later under
// the same ContainerID must not find them.
void dropAgreements(SessionState& session, std::uint16_t appId,
                    std::optional<std::uint16_t> containerId = std::nullopt);

}  // namespace tokensim
