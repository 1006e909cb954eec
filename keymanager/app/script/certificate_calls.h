/* What the data objects ask of a page's certificate object, asked as any
 * caller would, through its IDispatch: its key type and its certificate as
 * Base64. A certificate object that holds no certificate fails both. */
#ifndef TESSMOOR_APP_SCRIPT_CERTIFICATE_CALLS_H
#define TESSMOOR_APP_SCRIPT_CERTIFICATE_CALLS_H

#include <string>

#include "app/script/certificate_ref.h"
#include "foundation/support/result_codes.h"
#include "velk/automation/dispatch.h"

namespace tessmoor::script {

// KeyType: 1 RSA, 2 SM2.
KeyManagerResult CertificateKeyType(IDispatch* certificate, uint32_t& keyType);
// KeyUsage: 1 signing, 2 exchange.
KeyManagerResult CertificateKeyUsage(IDispatch* certificate, uint32_t& keyUsage);
// ToString: the DER certificate as Base64.
KeyManagerResult CertificateBase64(IDispatch* certificate, std::u16string& base64);

// SetCertObj with a certificate handle: the object binds itself, and what it
// answers is its own affair (a failure is logged under `tag`).
void BindCertificateObject(IDispatch* certificate, uint32_t handle, const char* tag);

// FromString: loads a Base64 certificate into the object.
KeyManagerResult CertificateFromBase64(IDispatch* certificate, std::u16string_view base64);

// The certificate itself that a certificate object is bound to, shared with
// its owner: the one its GetCertObj handle names for `session`. Null when
// the object is unbound, its certificate went stale, or the handle belongs
// to another page session.
CertificatePtr BoundCertificate(IDispatch* certificate, PageSession session);

}  // namespace tessmoor::script

#endif
