// The caller's output buffers. Every export that writes a caller's buffer
// takes the length the caller states with it as that buffer's capacity:
// output that does not fit is SAR_BUFFER_TOO_SMALL with the needed length
// stored, and nothing is written to the buffer.
#pragma once

#include "skf/skf_results.h"
#include "wiped_buffer.h"

#include <cstdint>
#include <optional>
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

// A staging buffer of `size` bytes in `staged`; false (logged) when it
// cannot be allocated.
bool StageBuffer(std::size_t size, std::optional<WipedBuffer>& staged);

// For output whose length only the card's answer tells, at most `bound`
// bytes: `receive(room, got)` (SAR_OK or its failure) fills the caller's
// buffer straight when its stated length holds `bound`, else a wiped buffer
// of our own whose `got` bytes are then handed out as by HandOut.
template <typename Receive>
std::uint32_t ReceiveAndHandOut(std::uint32_t bound, std::uint8_t* out, std::uint32_t* pulLen,
                                std::string_view what, Receive&& receive) {
  std::uint32_t got = 0;
  if (*pulLen >= bound) {
    if (const std::uint32_t rv = receive(std::span<std::uint8_t>(out, bound), got); rv != 0) {
      return rv;
    }
    *pulLen = got;
    return 0;
  }
  std::optional<WipedBuffer> staged;
  if (!StageBuffer(bound, staged)) return SAR_UNKNOWNERR;
  if (const std::uint32_t rv = receive(std::span<std::uint8_t>(staged->data(), bound), got);
      rv != 0) {
    return rv;
  }
  return HandOut(std::span<const std::uint8_t>(staged->data(), got), out, pulLen, what);
}

}  // namespace pemberx
