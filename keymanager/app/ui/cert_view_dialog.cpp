/*
 * Shows one certificate's decoded fields in a modal dialog with a single OK button. The
 * constructor fills a two-column list from CertificateFields in its order. It sizes the name
 * column to its contents, lets the value column stretch, and sets a 560×320 size before
 * PlaceDialog positions the dialog.
 */
#include "app/ui/cert_view_dialog.h"

#include "app/ui/cert_fields.h"
#include "app/ui/velk_base_dlg.h"
#include "app/ui/km_widgets.h"
#include "qtbase/dialog_font.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tessmoor::app {

CertViewDialog::CertViewDialog(QWidget* owner, CX509Certificate& cert, Language language)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("certview"));
  setWindowTitle(Q(IDT_VIEW_CAPTION, language));
  setFont(velk::qtbase::dialogFont());
  auto* layout = new QVBoxLayout(this);
  auto* list = new QTreeWidget(this);
  list->setObjectName(QStringLiteral("fields"));
  list->setRootIsDecorated(false);
  list->setHeaderLabels({Q(IDT_FIELD, language), Q(IDT_VALUE, language)});
  for (const auto& [name, value] : CertificateFields(cert, language)) {
    list->addTopLevelItem(new QTreeWidgetItem({Q(name), Q(value)}));
  }
  list->resizeColumnToContents(0);
  list->header()->setStretchLastSection(true);
  layout->addWidget(list);
  auto* ok = new QPushButton(Q(IDT_OK, language), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  // OK accepts the dialog; the title-bar close button is the only other way out.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
  resize(560, 320);
  PlaceDialog(this);
}

}  // namespace tessmoor::app
