/*
 * Builds the command to resend after a 6Cxx answer by putting SW2 where the expected length goes.
 * It picks a header-only resend, the extended form or the short form by the command's size and
 * fifth byte.
 */
#include "wrong_length.h"

namespace pemberx {

std::vector<std::uint8_t> WrongLengthResend(std::span<const std::uint8_t> command,
                                            std::uint8_t sw2) {
  constexpr std::size_t kHeader = 4;
  if (command.size() < kHeader) return {};
  if (command.size() <= 7) {
    return {command[0], command[1], command[2], command[3], sw2};
  }
  std::vector<std::uint8_t> resend;
  // Example: 00 00 03 followed by three data bytes gives body 10, so a 10- or 12-byte command is
  // resent as those 10 bytes plus 00 SW2.
  if (command[4] == 0x00) {
    // Extended form: 00 Lc(2) data [Le(2)].
    const std::size_t lc = (std::size_t{command[5]} << 8) | command[6];
    const std::size_t body = 7 + lc;
    if (command.size() == body || command.size() == body + 2) {
      resend.assign(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(body));
      resend.push_back(0x00);
      resend.push_back(sw2);
      return resend;
    }
  }
  // Short form: Lc data [Le].
  const std::size_t lc = command[4];
  const std::size_t body = 5 + lc;
  // A fifth byte of 00 that failed the extended check arrives here with lc 0 and gets the empty
  // result.
  if (lc != 0 && (command.size() == body || command.size() == body + 1)) {
    resend.assign(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(body));
    resend.push_back(sw2);
    return resend;
  }
  return {};
}

}  // namespace pemberx
