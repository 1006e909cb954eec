// The seal-data operations: one item per write, its length (16 bits,
// big-endian) in front of the data, at an offset the caller chooses.
#pragma once

#include "handles.h"

#include <cstdint>

namespace pemberx {
// The stored length is 16 bits and includes nothing but the data.
inline constexpr std::uint32_t kMaxSealWriteLen = 65533;
// One read answers at most the transport's 16384 bytes less the status word.
inline constexpr std::uint32_t kMaxSealReadLen = 16382;
// The item's length field in front of its data.
inline constexpr std::uint32_t kSealLengthField = 2;
}  // namespace pemberx

// Writes ulDataLen (at most 65533) and the data at ulOffset. An item that
// would reach beyond the 32-bit offsets is SAR_INVALIDPARAMERR.
std::uint32_t Kiv_WriteSealData(KivDevice& device, std::uint32_t ulOffset, std::uint32_t ulDataLen,
                                const std::uint8_t* pbData);
// The item's stored length into *pulDataLen, and with pbData its data:
// *pulDataLen is pbData's capacity (too small: SAR_BUFFER_TOO_SMALL with the
// item's length, nothing read). Only the item's own bytes are read, in
// pieces of at most 16382. A read that would reach beyond the 32-bit
// offsets is SAR_INVALIDPARAMERR.
std::uint32_t Kiv_ReadSealData(KivDevice& device, std::uint32_t ulOffset, std::uint32_t* pulDataLen,
                               std::uint8_t* pbData);
