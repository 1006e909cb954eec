// The application an SKF device works in: the first one its token lists.
#ifndef TESSMOOR_DEVICES_SKF_APPLICATION_NAME_H
#define TESSMOOR_DEVICES_SKF_APPLICATION_NAME_H

#include "devices/gm_device_proxy.h"

#include <optional>
#include <string>

namespace tessmoor {

// The first application name of the token, as an owned string; none when
// the device is missing, the listing fails or the token has none.
std::optional<std::string> SkfFirstApplicationName(const CGMDeviceProxy& proxy, DEVHANDLE device);

}  // namespace tessmoor

#endif
