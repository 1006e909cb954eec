/* The behaviour of VELKDeviceEnum: a page lists the tokens of the device
 * manager, binds a VELKDevice object to one of them, and has its script
 * functions called (label, index, type) when a token is inserted (1),
 * removed (2) or the list changed (3).
 *
 * The enumerator's registration and handlers outlive the page's reference
 * to it: they are kept until the page session ends, and then released
 * (the handlers let go, the registration with the manager removed), which
 * is why sessions end before the device manager is released. Until then
 * the enumerator also holds the module's object count, so that a local
 * server does not end under a page that waits for events. Events reach
 * the handlers on the main loop. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_DEVICE_ENUM_H
#define TESSMOOR_APP_SCRIPT_VELK_DEVICE_ENUM_H

#include "app/script/script_session.h"
#include "velk/automation/object_count.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// A new enumerator of `session`: device type 2, no handlers; it holds one
// count of `module` (when given) until the session ends.
velk::MemberCall DeviceEnumBehaviour(PageSession session, velk::ObjectCount* module = nullptr);

}  // namespace tessmoor::script

#endif
