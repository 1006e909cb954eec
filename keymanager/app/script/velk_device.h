/* The behaviour of VELKDevice: one token for a web page, bound through the
 * device enumerator to a device of the device manager. Status, serial
 * number, label and manufacturer, formatting, the user PIN (change, unlock,
 * verification with the PIN prompt), the certificate count and container
 * deletion. The login flag and the pending authorisation key it uses are
 * those its page session set: another page, or the tray, sees none.
 * Signing, envelopes, keys and imports are in the device_*_calls files. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_DEVICE_H
#define TESSMOOR_APP_SCRIPT_VELK_DEVICE_H

#include "app/script/script_session.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// A new, unbound device object of `session`.
velk::MemberCall DeviceBehaviour(PageSession session);

}  // namespace tessmoor::script

#endif
