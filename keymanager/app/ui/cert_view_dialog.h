// The certificate view: the decoded fields of one certificate in a list.
#ifndef TESSMOOR_APP_UI_CERT_VIEW_DIALOG_H
#define TESSMOOR_APP_UI_CERT_VIEW_DIALOG_H

#include "app/texts/km_texts.h"
#include "foundation/certificate/x509_certificate.h"

#include <QDialog>

namespace tessmoor::app {

class CertViewDialog : public QDialog {
 public:
  CertViewDialog(QWidget* owner, CX509Certificate& cert, Language language);
};

}  // namespace tessmoor::app

#endif
