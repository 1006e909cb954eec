/* The behaviour of VELKSignedData: one signature for a page, loaded from
 * Base64, read (content, signer certificate, time, algorithm, form) and
 * verified in software over text, the content inside it, a stream, or a
 * digest. Without a certificate object, Verify checks with the signer
 * certificate inside the signature: that proves the signature's integrity,
 * not who signed it. A signature made by the device object is taken over
 * through a handle of the page session (SetObj); Sign signs through the
 * CryptoAPI provider of an RSA certificate's container. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_SIGNED_DATA_H
#define TESSMOOR_APP_SCRIPT_VELK_SIGNED_DATA_H

#include "app/script/script_session.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// A new signed-data object of `session` (the handles it takes are that
// session's, and so are the certificate objects it signs with).
velk::MemberCall SignedDataBehaviour(PageSession session);

}  // namespace tessmoor::script

#endif
