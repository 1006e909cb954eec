// Readers of card answers used by the operations.
#pragma once

#include <cstdint>
#include <span>

namespace pemberx {

// The bytes of a name list up to and including its first pair of NULs,
// scanning at most 1024 bytes and never past `list`. Bytes the list lacks
// count as NULs, as in the zero-filled buffer an answer is received into:
// an empty list measures 2, "A\0" measures 3. 0 when the first 1024 bytes
// hold no pair of NULs (a list the card did not end).
std::uint32_t Kiv_MultiSzLen(std::span<const std::uint8_t> list);

// The 32-bit big-endian value of the first four bytes.
std::uint32_t Kiv_ReadUInt32BE(std::span<const std::uint8_t, 4> bytes);

}  // namespace pemberx
