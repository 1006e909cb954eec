// What happens at the card under the folder lock: one APDU exchange with the
// token's state file (load, process, save back) with the injected faults
// and the trace, and the reset of a token.
#pragma once

#include <PCSC/pcsclite.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "token_folder.h"

namespace pcscsim {

struct Exchange {
  LONG result = SCARD_S_SUCCESS;
  std::vector<std::uint8_t> answer;
};

// The caller holds the folder lock.
Exchange exchangeApdu(const TokenFolder& folder, std::string_view reader, std::span<const std::uint8_t> apdu);

// Clears the token's volatile state, as a power cycle does. The caller holds
// the folder lock.
LONG resetToken(const TokenFolder& folder, std::string_view reader);

}  // namespace pcscsim
