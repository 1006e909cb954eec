/*
 * Builds the about box's text and layout. AboutText joins the product name, with "(v" version ")"
 * when a version is given, and the publisher line; the dialog lays that text beside the icon,
 * above the contact line and OK.
 */
#include "app/ui/velk_about_dlg.h"

#include "app/tray/desktop_tray.h"
#include "app/ui/km_widgets.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace tessmoor::app {

std::u16string AboutText(Language language, std::u16string_view version) {
  // AboutText's own result keeps "\n\r"; only the dialog's copy below is turned into "\n".
  const std::u16string breakLine = u"\n\r";
  // Chinese puts the publisher first; every other language puts the product name first.
  if (language == Language::Chinese) {
    std::u16string name = version.empty() ? std::u16string(u"VELK 数字证书客户端")
                                          : FormatText(u"VELK 数字证书客户端(v%s)", version);
    return kPublisher + breakLine + name;
  }
  std::u16string name = version.empty() ? std::u16string(u"VELK ZPH") : FormatText(u"VELK ZPH(v%s)", version);
  return name + breakLine + kPublisher;
}

CVELKAboutDlg::CVELKAboutDlg(Language language, std::u16string_view version)
    : CVELKBaseDlg(language == Language::Chinese ? "111" : "109", language, Q(IDT_ABOUT_CAPTION, language)) {
  auto* grid = new QGridLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(KeyManagerIcon().pixmap(32, 32));
  // The icon spans rows 0 and 1 of column 0, so it sits beside both text lines.
  grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  // "\n\r" is one line break on Windows; here the "\r" would show.
  QString text = Q(AboutText(language, version));
  text.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("1003"));
  grid->addWidget(label, 0, 1);
  grid->addWidget(new QLabel(Q(IDT_ABOUT_CONTACT, language), this), 1, 1);
  auto* ok = new QPushButton(Q(IDT_OK, language), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  grid->addWidget(ok, 2, 1, Qt::AlignRight);
}

}  // namespace tessmoor::app
