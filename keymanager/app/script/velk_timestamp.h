/* The behaviour of VELKTimestamp: one RFC 3161 time-stamp response that a
 * page loads as Base64, reads and verifies, optionally against a digest, a
 * message or a file. A file is read only when the user agrees to its path
 * (asked through the prompter; without one the path is refused). A failing
 * call leaves an error object naming what failed. Asking for time stamps is
 * not offered: the sign methods answer 0x81000005. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_TIMESTAMP_H
#define TESSMOOR_APP_SCRIPT_VELK_TIMESTAMP_H

#include "app/prompter/prompter.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// One object's behaviour; the prompter (may be null) outlives the object.
velk::MemberCall TimestampBehaviour(app::Prompter* prompter);

}  // namespace tessmoor::script

#endif
