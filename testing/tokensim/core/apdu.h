// Splitting a command APDU into its parts by the shape its INS has.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "command_table.h"

namespace tokensim {

struct Command {
  const CommandSpec* spec = nullptr;
  std::array<std::uint8_t, 4> header{};  // the first four bytes as sent
  std::span<const std::uint8_t> data;    // Lc bytes (seal write: length-field bytes)
  std::uint32_t le = 0;                  // expected length; 0 means all the data
  std::uint32_t offset = 0;              // seal commands only
  std::uint32_t sealLength = 0;          // seal commands only: the length field

  std::uint8_t cla() const { return header[0]; }
  std::uint8_t ins() const { return header[1]; }
  std::uint8_t p1() const { return header[2]; }
  std::uint8_t p2() const { return header[3]; }
  bool hasLe() const;
};

// A parsed command, or the status word that refuses the bytes:
// 6D00 unknown INS, 6E00 known INS with another CLA, 6700 bytes that do not
// fit the command's shape.
std::variant<Command, std::uint16_t> parseCommand(std::span<const std::uint8_t> apdu);

}  // namespace tokensim
