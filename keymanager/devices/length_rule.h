// The output rule of the device operations that return bytes: a null buffer
// asks for the length, a short buffer is refused, anything else is copied.
#ifndef TESSMOOR_DEVICES_LENGTH_RULE_H
#define TESSMOOR_DEVICES_LENGTH_RULE_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>

namespace tessmoor {

// `needed` is what a length query reports (a side may ask for a fixed length
// larger than the data). With a null `out` stores `needed` and returns 0;
// with a capacity (*length) below data.size() returns 0x81000009 and writes
// nothing; otherwise copies the data and stores its size. A null length
// gives 0x81000004.
KeyManagerResult CopyOut(std::span<const uint8_t> data, uint32_t needed, uint8_t* out,
                         uint32_t* length);

inline KeyManagerResult CopyOut(std::span<const uint8_t> data, uint8_t* out, uint32_t* length) {
  return CopyOut(data, static_cast<uint32_t>(data.size()), out, length);
}

}  // namespace tessmoor

#endif
