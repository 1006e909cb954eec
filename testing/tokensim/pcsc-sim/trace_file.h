// The exchange trace: while "NAME.trace" exists, every command that reaches
// the card is appended as "> HEX" and its answer as "< HEX".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pcscsim {

// Appends one line when the trace file exists; does nothing otherwise.
void traceLine(const std::string& file, char direction, std::span<const std::uint8_t> bytes);

}  // namespace pcscsim
