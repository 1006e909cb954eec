// Which envelope a wrapped session key belongs to, told by its length.
#ifndef TESSMOOR_DEVICES_ENVELOPE_TYPE_H
#define TESSMOOR_DEVICES_ENVELOPE_TYPE_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

// 128 or 256 bytes: RSA P1 (algorithm 1, type 1); 166 to 196: the SKF SM2
// cipher record of a 2- to 32-byte key (algorithm 2, type 1); any other
// length sets both to 0 and gives 0x8100000E. A missing output gives
// 0x81000004. Logs under `tag`.
KeyManagerResult ClassifyWrappedKey(const char* tag, uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                    uint32_t* envelopType);

}  // namespace tessmoor

#endif
