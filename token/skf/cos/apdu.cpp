/*
 * Frames one command into a caller buffer in the extended-length form. It checks the data against
 * the case, sizes the command, then writes the header, the 00 marker and the big-endian Lc and Le
 * fields.
 */
#include "cos/apdu.h"

#include <algorithm>

namespace pemberx {

std::size_t COS_BuildApdu(ApduCase apduCase, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                          std::uint8_t p2, std::span<const std::uint8_t> data, std::uint16_t le,
                          std::span<std::uint8_t> out) {
  const bool sendsData = apduCase == ApduCase::case3 || apduCase == ApduCase::case4;
  if (data.size() > kMaxApduLength || (!sendsData && !data.empty())) return 0;
  // Example: case4 with 10 data bytes is 5 header, 2 Lc, 10 data and 2 Le, which makes 19; cases 1
  // and 2 are always 7.
  const std::size_t total = apduCase == ApduCase::case4 ? 9 + data.size()
                            : apduCase == ApduCase::case3 ? 7 + data.size()
                                                          : 7;
  // Nothing is written when the buffer is short.
  if (out.size() < total) return 0;

  auto put16 = [&out](std::size_t at, std::size_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  };
  out[0] = cla;
  out[1] = ins;
  out[2] = p1;
  out[3] = p2;
  out[4] = 0x00;
  switch (apduCase) {
    case ApduCase::case1:
      put16(5, 0);
      break;
    case ApduCase::case2:
      put16(5, le);
      break;
    case ApduCase::case3:
    case ApduCase::case4:
      put16(5, data.size());
      std::copy(data.begin(), data.end(), out.begin() + 7);
      if (apduCase == ApduCase::case4) put16(7 + data.size(), le);
      break;
  }
  return total;
}

}  // namespace pemberx
