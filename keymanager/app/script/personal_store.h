/* The current user's personal store as the certificate object asks it:
 * whether a certificate is there (same issuer and serial number), and the
 * removal of exactly that certificate (same public key, issuer and serial
 * number), never of another one that merely shares its key. */
#ifndef TESSMOOR_APP_SCRIPT_PERSONAL_STORE_H
#define TESSMOOR_APP_SCRIPT_PERSONAL_STORE_H

#include "foundation/certificate/x509_certificate.h"

namespace tessmoor::script {

// 0 with found set or cleared; the store's failure when it cannot be opened.
KeyManagerResult IsInPersonalStore(const CX509Certificate& certificate, bool& found);
// 0 when the certificate was removed; 0x81000016 when the store holds no
// such certificate.
KeyManagerResult RemoveFromPersonalStore(const CX509Certificate& certificate);

}  // namespace tessmoor::script

#endif
