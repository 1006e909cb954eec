// A byte vector for key material: every block it gives back is wiped
// first, also when the vector grows and moves.
#pragma once

#include "velk/wiping_allocator.h"

#include <cstdint>
#include <vector>

namespace velk::capi {

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace velk::capi
