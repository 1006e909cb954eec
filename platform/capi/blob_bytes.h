// Little-endian 32-bit fields of CryptoAPI blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::capi {

// Four bytes starting at at are combined, lowest byte first; for example, bytes 01 00 00 00 give
// 1. The span's indexing does no bounds check.
inline std::uint32_t ReadLe32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

template <typename Container>
void WriteLe32(Container& out, std::uint32_t v) {
  // Four bytes are appended, least significant first, so 0x11223344 becomes 44 33 22 11.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace velk::capi
