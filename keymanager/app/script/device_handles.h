/* The handles that stand for devices between scripting objects: the device
 * enumerator issues one for a device it binds, the device object's
 * SetObject accepts it. A handle is a random non-zero 32-bit value, never
 * reused, that names one device for one page session; it is refused for
 * another session, and once the device has gone (released or freed).
 * What a session leaves on a device it was given ends with the session: its
 * login (on the card too) and its pending authorisation key. */
#ifndef TESSMOOR_APP_SCRIPT_DEVICE_HANDLES_H
#define TESSMOOR_APP_SCRIPT_DEVICE_HANDLES_H

#include <cstdint>
#include <memory>

#include "app/script/script_session.h"
#include "devices/device.h"

namespace tessmoor::script {

// The handle of `device` for `session` (the same one on a second call).
uint32_t IssueDeviceHandle(PageSession session, const std::shared_ptr<CDevice>& device);

// The device a handle of `session` names while it exists, or null.
std::shared_ptr<CDevice> FindDeviceHandle(PageSession session, uint32_t handle);

}  // namespace tessmoor::script

#endif
