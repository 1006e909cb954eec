// Framing of the token's commands in the extended-length APDU form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pemberx {

// Every command and its answer fit this buffer: 7 header bytes, at most
// 65535 data bytes and a 2-byte Le.
inline constexpr std::size_t kCommandBufferSize = 65544;
// The bytes a command has beside its data: the header, Lc and Le.
inline constexpr std::size_t kApduFraming = 9;
// The largest Lc (and Le) of an extended-length APDU.
inline constexpr std::size_t kMaxApduLength = 0xFFFF;

// The four shapes: 1 no data, no answer; 2 answer expected; 3 data sent;
// 4 data sent and answer expected.
enum class ApduCase : std::uint8_t { case1 = 1, case2 = 2, case3 = 3, case4 = 4 };

// Writes CLA INS P1 P2 00, then by case: 00 00 | Le(2) | Lc(2) data |
// Lc(2) data Le(2), lengths big-endian; Lc is data.size() (0 still sends
// 00 00). Returns the byte count written, or 0 when the data is longer than
// 65535 bytes, is given to a case that sends none, or `out` is too small.
std::size_t COS_BuildApdu(ApduCase apduCase, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                          std::uint8_t p2, std::span<const std::uint8_t> data, std::uint16_t le,
                          std::span<std::uint8_t> out);

}  // namespace pemberx
