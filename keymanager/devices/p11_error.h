// The PKCS#11 result map: one table turning a library result into the key
// manager's code, applied once, where the library was called.
#ifndef TESSMOOR_DEVICES_P11_ERROR_H
#define TESSMOOR_DEVICES_P11_ERROR_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

// 0 stays 0; a result the table does not list becomes 0x81000001.
KeyManagerResult ConvertP11Error(uint64_t p11Result);

}  // namespace tessmoor

#endif
