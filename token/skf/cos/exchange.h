// The one road of every command to the card: framing, the capacity checks
// and the status word. Used by the command functions only.
#pragma once

#include <cstdint>

#include "cos/command_set.h"
#include "cos/commands.h"

namespace pemberx {

// The variable part of one framed command.
struct Apdu {
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  Data data = {};
  std::uint32_t le = 0;  // 0: all the card has (bounded by the output)
};

// A command without answer data (answer bytes, if any, are dropped).
std::uint32_t SendCommand(CardHandle card, const CommandDescriptor& desc, const Apdu& apdu);
// A command with answer data.
std::uint32_t SendCommand(CardHandle card, const CommandDescriptor& desc, const Apdu& apdu, Out out,
                          std::uint32_t& outLen);
// Bytes framed by the caller; `le` and `out` as above. `outLen` may be null
// when no answer data is wanted.
std::uint32_t ExchangeRaw(CardHandle card, const CommandDescriptor& desc, Data command,
                          std::uint32_t le, Out out, std::uint32_t* outLen);

}  // namespace pemberx
