// The name lists of applications, files and containers: received into a
// zero-filled 1024-byte buffer, measured up to and including the first
// pair of NULs, and handed out whole or as their length only.
#pragma once

#include "cos/commands.h"
#include "cos/status_words.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace pemberx {

inline constexpr std::size_t kNameListSize = 1024;

// Hands the list out: its length into *pulSize, its bytes into `names`
// unless that is NULL (then DEBUG `sizeOnlyLine` with the length). With
// `names`, *pulSize is its capacity (too small: SAR_BUFFER_TOO_SMALL with
// the length, nothing written). A list
// the card did not end within 1024 bytes is SAR_CARD_STATUS_ERR.
std::uint32_t HandOutNameList(std::span<const std::uint8_t, kNameListSize> list, char* names,
                              std::uint32_t* pulSize, std::string_view sizeOnlyLine);

// Asks the card for a list with `fetch(out, outLen)` (a COS_ command) and
// hands it out; a refused command is logged and mapped with `table`.
template <typename Fetch>
std::uint32_t ListNames(const CommandDescriptor& command, StatusTable table, Fetch&& fetch,
                        char* names, std::uint32_t* pulSize, std::string_view sizeOnlyLine) {
  std::array<std::uint8_t, kNameListSize> list{};
  std::uint32_t listLen = 0;
  if (const std::uint32_t sw = fetch(Out(list), listLen); sw != 0) {
    return CommandFailure(command, table, sw);
  }
  return HandOutNameList(list, names, pulSize, sizeOnlyLine);
}

}  // namespace pemberx
