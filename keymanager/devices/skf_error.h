// The SKF result map: one table turning a library result into the key
// manager's code, applied once, where the library was called.
#ifndef TESSMOOR_DEVICES_SKF_ERROR_H
#define TESSMOOR_DEVICES_SKF_ERROR_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

// 0 stays 0; a result the table does not list becomes 0x81000001.
KeyManagerResult ConvertSkfError(uint32_t skfResult);

// For results that are either an SKF result (0x0A...) or a key manager code
// from a check on the way: the first is mapped, the second passed on.
KeyManagerResult ConvertSkfOrKeyManagerResult(uint32_t result);

}  // namespace tessmoor

#endif
