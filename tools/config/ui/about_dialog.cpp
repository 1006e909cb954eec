/*
 * Builds the About box: a 32-pixel copy of the program icon, version and publisher labels, and a
 * default OK button that accepts the dialog. Every position is in dialog units, through the
 * DialogUnits that setUpDialog returns for a 170 by 62 unit dialog.
 */
#include "ui/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "qtbase/dialog_font.h"
#include "ui/quillset_icon.h"
#include "ui/texts.h"

namespace quillset {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("100"));
  setWindowTitle(QString::fromUtf8(texts::kAboutCaption));
  const velk::qtbase::DialogUnits du = velk::qtbase::setUpDialog(this, 170, 62);
  auto* icon = new QLabel(this);
  icon->setPixmap(quillsetIcon().pixmap(32, 32));
  du.place(icon, 14, 14, 21, 20);
  du.place(new QLabel(QString::fromUtf8(texts::kAboutVersion), this), 42, 14, 114, 8);
  du.place(new QLabel(QString::fromUtf8(texts::kAboutPublisher), this), 42, 26, 114, 8);
  auto* ok = new QPushButton(QString::fromUtf8(texts::kOk), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  du.place(ok, 113, 41, 50, 14);
  // Accepting is the only action; the dialog changes no settings.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace quillset
