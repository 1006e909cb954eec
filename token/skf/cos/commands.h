// The token's card commands: one COS_ function per command. Each frames its
// command, sends it through CCIDKey_Transmit and, on 9000, copies the answer
// data out. Results: 0 on 9000, otherwise the status word; kExchangeFailedSw
// when the exchange failed or the command or its answer was refused here.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <span>

namespace pemberx {

// The status word of success.
inline constexpr std::uint32_t kSwSuccess = 0x9000u;
// What the operations see for a failed exchange, for a command too long to
// frame and for an answer larger than the output given for it.
inline constexpr std::uint32_t kExchangeFailedSw = 0xFFFFu;

// Sends `command` unchanged and copies the answer data (without the status
// bytes) into `answer`; `answerLen` receives its length.
std::uint32_t COS_Transmit(SCARDHANDLE card, std::span<const std::uint8_t> command,
                           std::span<std::uint8_t> answer, std::uint32_t& answerLen);

}  // namespace pemberx
