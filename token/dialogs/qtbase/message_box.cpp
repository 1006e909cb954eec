/*
 * Builds and runs the suite's modal message box in the dialog font, with either a single OK button
 * or a Yes/No pair. The object names IDOK, IDYES and IDNO give the buttons fixed names for the
 * tests to click.
 */
#include "qtbase/message_box.h"

#include <QMessageBox>
#include <QPushButton>

#include "qtbase/dialog_font.h"

namespace velk::qtbase {

MessageAnswer showMessage(const QString& text, MessageButtons buttons) {
  QMessageBox box;
  box.setFont(dialogFont());
  box.setWindowTitle(QString::fromUtf8(kMessageCaption));
  box.setText(text);
  box.setIcon(QMessageBox::NoIcon);
  if (buttons == MessageButtons::Ok) {
    QPushButton* ok = box.addButton(QString::fromUtf8(kButtonOk), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("IDOK"));
    box.setDefaultButton(ok);
    // With OK also as the escape button, the answer is Ok however the box is closed.
    box.setEscapeButton(ok);
    box.exec();
    return MessageAnswer::Ok;
  }
  QPushButton* yes = box.addButton(QString::fromUtf8(kButtonYes), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QString::fromUtf8(kButtonNo), QMessageBox::NoRole);
  yes->setObjectName(QStringLiteral("IDYES"));
  no->setObjectName(QStringLiteral("IDNO"));
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  // Any way out other than Yes, including Esc or closing the window, gives No.
  return box.clickedButton() == yes ? MessageAnswer::Yes : MessageAnswer::No;
}

}  // namespace velk::qtbase
