/*
 * Measures a name list that ends in a pair of NULs, within a fixed scan window, and exposes the
 * big-endian 32-bit reader under the operations' name.
 */
#include "cos/answers.h"

#include <algorithm>
#include <cstddef>

#include "cos/byte_order.h"

namespace pemberx {

namespace {
constexpr std::size_t kListScanLimit = 1024;
}

std::uint32_t Kiv_MultiSzLen(std::span<const std::uint8_t> list) {
  auto at = [&list](std::size_t i) -> std::uint8_t { return i < list.size() ? list[i] : 0; };
  // i stops at 1022, so the last pair tested is bytes 1022 and 1023.
  for (std::size_t i = 0; i + 1 < kListScanLimit; ++i) {
    if (at(i) == 0 && at(i + 1) == 0) return static_cast<std::uint32_t>(i + 2);
  }
  return 0;
}

std::uint32_t Kiv_ReadUInt32BE(std::span<const std::uint8_t, 4> bytes) {
  return ReadUInt32BE(bytes);
}

}  // namespace pemberx
