// The provider's algorithm tables, in the rows PP_ENUMALGS and
// PP_ENUMALGS_EX hand out.
#pragma once

#include "capi/provider.h"

#include <array>

namespace dornfel {

inline constexpr std::size_t kAlgorithmRows = 12;

// KivCspHelp_EnumAlgs and KivCspHelp_EnumAlgsEX: the same 12 algorithms in
// the two layouts (long name = name; default, minimum and maximum length =
// the bit length).
const std::array<PROV_ENUMALGS, kAlgorithmRows>& KivCspHelp_EnumAlgs();
const std::array<PROV_ENUMALGS_EX, kAlgorithmRows>& KivCspHelp_EnumAlgsEX();

}  // namespace dornfel
