// Export of a certificate to a file chosen in the save dialog: the DER
// bytes replace the file whole. With the first filter ".cer" is appended to
// the name as typed.
#ifndef TESSMOOR_APP_UI_CERT_EXPORT_H
#define TESSMOOR_APP_UI_CERT_EXPORT_H

#include "app/prompter/prompter.h"
#include "app/texts/km_texts.h"
#include "foundation/certificate/x509_certificate.h"

#include <memory>
#include <optional>

namespace tessmoor::app {

std::vector<FileFilter> ExportFilters(Language language);

// Asks for the file and writes the certificate, reporting the outcome in a
// message box; nothing happens when the dialog is cancelled.
void ExportCertificate(const std::shared_ptr<CX509Certificate>& cert, Prompter& prompter, Language language);

}  // namespace tessmoor::app

#endif
