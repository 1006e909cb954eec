// The summary that `tokensim show` prints: device data, applications with
// their PIN counters, files, containers and certificates, and the session.
// Never a PIN key, the device key, a private key or file contents.
#pragma once

#include <string>

#include "card_state.h"

namespace tokensim {

std::string describeCard(const CardState& card);

}  // namespace tokensim
