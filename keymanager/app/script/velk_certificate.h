/* The behaviour of VELKCertificate: one X.509 certificate for a web page,
 * loaded from Base64 text (owned by the object) or bound through a handle
 * to a certificate another object holds (a token's, an enumerator's). The
 * object shares the certificate with its owner, so nothing it is bound to
 * is ever freed under it; a certificate its owner let go answers
 * 0x8100000B like an unbound object.
 *
 * Registering in and removing from the personal store are for token
 * certificates only (a loaded or a store certificate answers 0x81000005),
 * and a removal takes away only the very certificate (same public key,
 * issuer and serial number). The certificate view goes through the bound
 * prompter; without one (a service) it answers 0x81000007, cancelled. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_CERTIFICATE_H
#define TESSMOOR_APP_SCRIPT_VELK_CERTIFICATE_H

#include "app/script/script_session.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// A new certificate object's members, unbound, of `session` (the handles it gives
// and takes are that session's).
velk::MemberCall CertificateBehaviour(PageSession session);

}  // namespace tessmoor::script

#endif
