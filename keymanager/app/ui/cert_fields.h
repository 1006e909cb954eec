// A certificate's fields as the key manager's windows show them: the list
// row of the main window and the decoded fields of the certificate view.
#ifndef TESSMOOR_APP_UI_CERT_FIELDS_H
#define TESSMOOR_APP_UI_CERT_FIELDS_H

#include "app/texts/km_texts.h"
#include "foundation/certificate/x509_certificate.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tessmoor::app {

inline constexpr const char* kCertAttributeOid = "1.2.156.190447.5";

// Type, subject CN, issuer CN, valid from, valid to ("%04d-%02d-%02d", UTC)
// and the text of the extension 1.2.156.190447.5 (empty when not a text).
std::array<std::u16string, 6> CertificateRow(CX509Certificate& cert, Language language);

// (field name, value) pairs of the certificate view.
std::vector<std::pair<std::u16string, std::u16string>> CertificateFields(CX509Certificate& cert,
                                                                         Language language);

}  // namespace tessmoor::app

#endif
