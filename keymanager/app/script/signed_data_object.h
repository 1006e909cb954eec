/* The behaviour of VELKSignedData: one signature for a page, loaded from
 * Base64, read (content, signer certificate, time, algorithm, form) and
 * verified in software over text, the content inside it, a stream, or a
 * digest. Without a certificate object, Verify checks with the signer
 * certificate inside the signature: that proves the signature's integrity,
 * not who signed it. */
#ifndef TESSMOOR_APP_SCRIPT_SIGNED_DATA_OBJECT_H
#define TESSMOOR_APP_SCRIPT_SIGNED_DATA_OBJECT_H

#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

velk::MemberCall SignedDataBehaviour();

}  // namespace tessmoor::script

#endif
