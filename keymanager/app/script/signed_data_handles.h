/* The handles that carry a new signature from the device object to a
 * signed-data object: the device object issues one for the CSignedData it
 * made, the signed-data object's SetObj takes it over. A handle is a random
 * non-zero 32-bit value, never reused, that names one signature for one page
 * session; it is taken over at most once, refused for another session, and
 * what no object took over is freed when the session ends. */
#ifndef TESSMOOR_APP_SCRIPT_SIGNED_DATA_HANDLES_H
#define TESSMOOR_APP_SCRIPT_SIGNED_DATA_HANDLES_H

#include <cstdint>
#include <memory>

#include "app/script/script_session.h"
#include "foundation/signeddata/signed_data.h"

namespace tessmoor::script {

// Keeps `signature` for `session` under a new handle until it is taken
// over, withdrawn or the session ends.
uint32_t IssueSignedDataHandle(PageSession session, std::unique_ptr<CSignedData> signature);

// The signature a handle of `session` names, removed from the table; null
// for 0, an unknown handle, one taken already or one of another session.
std::unique_ptr<CSignedData> TakeSignedDataHandle(PageSession session, uint32_t handle);

}  // namespace tessmoor::script

#endif
