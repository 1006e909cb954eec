/* The behaviour of VELKCertificateEnum: collects the certificates of the
 * connected tokens and the authority's software certificates of the
 * personal store, filtered by key type and usage, and binds certificate
 * objects to them one by one.
 *
 * The collection shares each certificate with its owner: a token's stay
 * the token's (valid while the token is listed and keeps them), the
 * store's are the collection's own (valid until the next enumeration or
 * the enumerator's end). A certificate object bound to one that went
 * answers 0x8100000B; nothing it holds is freed under it. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_CERTIFICATE_ENUM_H
#define TESSMOOR_APP_SCRIPT_VELK_CERTIFICATE_ENUM_H

#include "app/script/script_session.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// A new enumerator's members, its collection empty, of `session` (the handles it gives
// and takes are that session's).
velk::MemberCall CertificateEnumBehaviour(PageSession session);

}  // namespace tessmoor::script

#endif
