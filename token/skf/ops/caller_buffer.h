// The caller's output buffers. Every export that writes a caller's buffer
// takes the length the caller states with it as that buffer's capacity:
// output that does not fit is SAR_BUFFER_TOO_SMALL with the needed length
// stored, and nothing is written to the buffer.
#pragma once

#include "wiped_buffer.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace pemberx {

// SAR_OK when `needed` bytes fit in the *pulLen bytes the caller stated;
// otherwise *pulLen = needed, ERROR "<what> buffer too small" and
// SAR_BUFFER_TOO_SMALL.
std::uint32_t CheckCapacity(std::uint32_t needed, std::uint32_t* pulLen, std::string_view what);

// Copies `bytes` into `out` and sets *pulLen to their count when they fit
// (CheckCapacity otherwise, nothing copied).
std::uint32_t HandOut(std::span<const std::uint8_t> bytes, std::uint8_t* out,
                      std::uint32_t* pulLen, std::string_view what);

// For output whose length only the card's answer tells: `receive(room,
// got)` fills a wiped buffer of `bound` bytes (SAR_OK or its failure),
// then the `got` bytes are handed out as by HandOut.
template <typename Receive>
std::uint32_t ReceiveAndHandOut(std::uint32_t bound, std::uint8_t* out, std::uint32_t* pulLen,
                                std::string_view what, Receive&& receive) {
  WipedBuffer staged(bound);
  std::uint32_t got = 0;
  if (const std::uint32_t rv = receive(std::span<std::uint8_t>(staged.data(), staged.size()), got);
      rv != 0) {
    return rv;
  }
  return HandOut(std::span<const std::uint8_t>(staged.data(), got), out, pulLen, what);
}

}  // namespace pemberx
