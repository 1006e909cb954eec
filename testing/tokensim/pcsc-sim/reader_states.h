// SCardGetStatusChange over the folder: a reader is present with its card, or
// gone (unknown and empty), and the PnP pseudo-reader carries the reader
// count in the high word of its state.
#pragma once

#include <PCSC/pcsclite.h>

#include <span>

#include "handle_table.h"

namespace pcscsim {

inline constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";

// Fills in every reader's event state; returns as soon as one differs from
// what the caller knows, or at the time-out, or when cancelled.
LONG waitForStatusChange(Context& context, DWORD timeoutMs, std::span<SCARD_READERSTATE> states);

}  // namespace pcscsim
