// The output rule of every operation that returns bytes: a null buffer asks
// for the length, a short buffer is refused with the length needed, anything
// else is copied.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_LENGTH_RULE_H
#define TESSMOOR_FOUNDATION_SUPPORT_LENGTH_RULE_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>

namespace tessmoor {

// `needed` is what a length query reports (an operation may ask for a fixed
// length larger than the data). With a null `out` stores the larger of
// `needed` and data.size() and returns 0; with a capacity (*length) below
// data.size() stores that same length, writes nothing and returns
// 0x81000009; otherwise copies the data and stores its size. A null length
// gives 0x81000004.
KeyManagerResult CopyOut(std::span<const uint8_t> data, uint32_t needed, uint8_t* out,
                         uint32_t* length);

inline KeyManagerResult CopyOut(std::span<const uint8_t> data, uint8_t* out, uint32_t* length) {
  return CopyOut(data, static_cast<uint32_t>(data.size()), out, length);
}

// The same, logging a short buffer under `tag`.
KeyManagerResult CopyOut(const char* tag, std::span<const uint8_t> data, uint8_t* out,
                         uint32_t* length);

}  // namespace tessmoor

#endif
