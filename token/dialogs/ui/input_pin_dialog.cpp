/*
 * Builds the PIN dialog: a password-echo field holding at most 8 characters, plus OK and Cancel
 * buttons, with object names a test can find. run empties the field and runs the dialog modally.
 * On OK it converts the text to GBK, cut to fit the capacity, and empties the field again before
 * returning.
 */
#include "ui/input_pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include <string.h>

#include "qtbase/dialog_font.h"
#include "qtbase/gbk_text.h"
#include "ui/texts.h"
#include "ui/ylvane_icon.h"

namespace ylvane {

InputPinDialog::InputPinDialog()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("5001"));
  setWindowTitle(QString::fromUtf8(texts::kPinCaption));
  setWindowIcon(ylvaneIcon());
  // 185 by 69 is the dialog's size in these units; place takes positions and sizes in the same
  // units.
  const velk::qtbase::DialogUnits du = velk::qtbase::setUpDialog(this, 185, 69);

  du.place(new QLabel(QString::fromUtf8(texts::kPinLabel), this), 9, 22, 32, 8);
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("5003"));
  edit_->setEchoMode(QLineEdit::Password);
  // Eight characters, not bytes: eight two-byte GBK characters are 16 bytes, well under
  // kPinTextCapacity - 1.
  edit_->setMaxLength(8);
  du.place(edit_, 41, 19, 108, 13);
  du.place(new QLabel(QString::fromUtf8(texts::kPinHint), this), 150, 22, 28, 8);

  auto* ok = new QPushButton(QString::fromUtf8(texts::kOk), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  du.place(ok, 31, 48, 50, 14);
  auto* cancel = new QPushButton(QString::fromUtf8(texts::kCancel), this);
  cancel->setObjectName(QStringLiteral("IDCANCEL"));
  du.place(cancel, 108, 48, 50, 14);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool InputPinDialog::run(std::string* pin) {
  // Cleared first, so a dialog run again never shows the previous PIN.
  edit_->clear();
  edit_->setFocus();
  const bool accepted = exec() == QDialog::Accepted;
  if (accepted) {
    std::string text;
    if (velk::qtbase::toGbkExact(edit_->text(), &text)) {
      // The text ends at its first NUL and fits the dialog's buffer.
      text.resize(std::min({text.size(), text.find('\0'), kPinTextCapacity - 1}));
    } else {
      // A character the code page lacks would turn into '?', a PIN the user
      // did not type: no PIN, which the caller refuses and asks again.
      explicit_bzero(text.data(), text.size());
      text.clear();
    }
    pin->swap(text);
  }
  // Emptied after the answer too, so the PIN does not stay in the widget.
  edit_->clear();
  return accepted;
}

}  // namespace ylvane
