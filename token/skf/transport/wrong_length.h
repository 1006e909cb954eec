// The command to resend after a 6Cxx answer (wrong expected length).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pemberx {

// Commands of up to seven bytes (no data) are resent as CLA INS P1 P2 SW2.
// A command with data is resent whole with its Le replaced by SW2, or with
// Le SW2 appended when it had none: extended form (00 Lc(2) data Le(2)) and
// short form (Lc data Le) alike. Empty when the command cannot be parsed,
// so the 6Cxx is returned as it came.
std::vector<std::uint8_t> WrongLengthResend(std::span<const std::uint8_t> command,
                                            std::uint8_t sw2);

}  // namespace pemberx
