// The status words this card answers with.
#pragma once

#include <cstdint>

namespace tokensim::sw {

inline constexpr std::uint16_t ok = 0x9000;
inline constexpr std::uint16_t wrongLength = 0x6700;              // Lc, Le or data length
inline constexpr std::uint16_t securityStatus = 0x6982;           // not authenticated
inline constexpr std::uint16_t authBlocked = 0x6983;              // retry counter at 0
inline constexpr std::uint16_t conditionsNotSatisfied = 0x6985;   // no challenge, no pending answer
inline constexpr std::uint16_t incorrectP1P2 = 0x6A86;
inline constexpr std::uint16_t insNotSupported = 0x6D00;
inline constexpr std::uint16_t claNotSupported = 0x6E00;
inline constexpr std::uint16_t noPreciseDiagnosis = 0x6F00;       // internal failure
inline constexpr std::uint16_t retryCounterBase = 0x63C0;         // | tries left

}  // namespace tokensim::sw
