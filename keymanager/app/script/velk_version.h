// The behaviour of VELKVersion: the key manager's product version for a
// web page.
#ifndef TESSMOOR_APP_SCRIPT_VELK_VERSION_H
#define TESSMOOR_APP_SCRIPT_VELK_VERSION_H

#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

velk::MemberCall VersionBehaviour();

}  // namespace tessmoor::script

#endif
