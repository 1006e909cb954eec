/* The identity numbers an authority writes into its certificates: first
 * its private extension (a non-empty text), else the older subject
 * attributes by the holder's certificate type. An empty result is "none". */
#ifndef TESSMOOR_APP_SCRIPT_IDENTITY_NUMBERS_H
#define TESSMOOR_APP_SCRIPT_IDENTITY_NUMBERS_H

#include <cstdint>
#include <string>

#include "foundation/certificate/x509_certificate.h"

namespace tessmoor::script {

enum class IdentityNumber { IDCardNo, SSNo, BrNo, OrgCode, TaxCode, USCCode };

// 0 unknown, 1 personal, 2 organisation.
uint32_t CertificateType(CX509Certificate& cert);
std::u16string IdentityNumberOf(CX509Certificate& cert, IdentityNumber which);

/* A name attribute as the certificate's name functions know it: a dotted
 * OID names the attribute "OID.<oid>", "Phone" the telephone number
 * (2.5.4.20); any other name is kept. */
std::string NameAttributeKey(std::string_view node);

}  // namespace tessmoor::script

#endif
