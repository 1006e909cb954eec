/* The behaviour of VELKEnvelopedData: one digital envelope for a page,
 * loaded from Base64 or a stream, read back as Base64 or a stream, or
 * sealed here in software for a recipient certificate. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_ENVELOPED_DATA_H
#define TESSMOOR_APP_SCRIPT_VELK_ENVELOPED_DATA_H

#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

velk::MemberCall EnvelopedDataBehaviour();

}  // namespace tessmoor::script

#endif
