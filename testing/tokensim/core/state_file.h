// The card's state file.
//
//   "TSIMCARD"            magic, 8 bytes
//   format version        2 bytes, big-endian (kStateFormatVersion)
//   body length           4 bytes, big-endian
//   body                  tag-length-value records (tlv.h)
//   SHA-256               32 bytes over everything before it
//
// Tags below 0x8000 hold persistent state, tags from 0x8000 the session
// state that a reset clears. A record may nest further records (the held
// answer; later applications, files, containers and keys). Readers skip
// tags they do not know, so new records can be added without a new format
// version; a record whose meaning changes needs a new tag. A missing
// optional record takes its factory default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card_state.h"

namespace tokensim {

inline constexpr std::uint16_t kStateFormatVersion = 1;

std::vector<std::uint8_t> encodeState(const CardState& card);
std::optional<CardState> decodeState(std::span<const std::uint8_t> file, std::string* error);

// Writes a temporary file next to `file` and renames it over `file`.
bool writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file,
                                                       std::string* error);

}  // namespace tokensim
