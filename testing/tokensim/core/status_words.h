// The status words this card answers with. Where several conditions share a
// word, the host's status tables tell them apart by the command.
#pragma once

#include <cstdint>

namespace tokensim::sw {

inline constexpr std::uint16_t ok = 0x9000;
inline constexpr std::uint16_t wrongLength = 0x6700;              // Lc, Le or data length
inline constexpr std::uint16_t securityStatus = 0x6982;           // not authenticated
inline constexpr std::uint16_t authBlocked = 0x6983;              // retry counter at 0
inline constexpr std::uint16_t conditionsNotSatisfied = 0x6985;   // no challenge, no pending answer
inline constexpr std::uint16_t wrongData = 0x6A80;                // protected block malformed
inline constexpr std::uint16_t certificateNotFound = 0x6A82;
inline constexpr std::uint16_t noRoom = 0x6A84;
inline constexpr std::uint16_t incorrectP1P2 = 0x6A86;            // also: a field out of range
inline constexpr std::uint16_t applicationNotFound = 0x6A88;      // AppID of an application-scoped command
inline constexpr std::uint16_t applicationExists = 0x6A89;
inline constexpr std::uint16_t applicationNameInvalid = 0x6A8A;
inline constexpr std::uint16_t applicationNotExists = 0x6A8B;     // open, delete, close container
inline constexpr std::uint16_t containerNotFound = 0x6A91;        // by name
inline constexpr std::uint16_t fileExists = 0x6A92;
inline constexpr std::uint16_t fileNotFound = 0x6A93;
inline constexpr std::uint16_t containerIdUnknown = 0x6A94;       // by ContainerID
inline constexpr std::uint16_t insNotSupported = 0x6D00;
inline constexpr std::uint16_t claNotSupported = 0x6E00;
inline constexpr std::uint16_t readOutOfRange = 0x6E01;
inline constexpr std::uint16_t containerExists = 0x6E02;
inline constexpr std::uint16_t noPreciseDiagnosis = 0x6F00;       // internal failure
inline constexpr std::uint16_t retryCounterBase = 0x63C0;         // | tries left

}  // namespace tokensim::sw
