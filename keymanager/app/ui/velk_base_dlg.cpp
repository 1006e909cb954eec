#include "app/ui/velk_base_dlg.h"

#include "app/ui/km_widgets.h"
#include "qtbase/dialog_font.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace tessmoor::app {

void PlaceDialog(QWidget* window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    window->move(area.width() / 2 - 200, area.height() / 2 - 100);
  }
}

CVELKBaseDlg::CVELKBaseDlg(const char* resource, Language language, const QString& title)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      language_(language) {
  setObjectName(QString::fromLatin1(resource));
  setWindowTitle(title);
  setFont(velk::qtbase::dialogFont());
  auto* layout = new QVBoxLayout(this);
  grid_ = new QGridLayout;
  layout->addLayout(grid_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(Q(IDT_OK, language), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(Q(IDT_CANCEL, language), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("IDCANCEL"));
  connect(ok, &QPushButton::clicked, this, [this] { Check(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(320);
}

QLineEdit* CVELKBaseDlg::AddField(TextId label, const char* objectName) {
  QLineEdit* field = SecretField(this, objectName);
  grid_->addWidget(new QLabel(Q(label, language_), this), rows_, 0);
  grid_->addWidget(field, rows_, 1);
  ++rows_;
  return field;
}

void CVELKBaseDlg::showEvent(QShowEvent* event) {
  PlaceDialog(this);
  QDialog::showEvent(event);
}

}  // namespace tessmoor::app
