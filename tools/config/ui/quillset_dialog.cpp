/*
 * Shows the two user settings as check boxes, loaded from startupEnabled and popupEnabled when the
 * dialog is built. OK calls save, which writes both through setStartup and setPopup. The dialog
 * closes only if both writes succeed; otherwise a message appears and it stays open. Cancel
 * rejects without writing, and the about button opens AboutDialog modally.
 */
#include "ui/quillset_dialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>

#include "qtbase/dialog_font.h"
#include "qtbase/message_box.h"
#include "settings/popup_setting.h"
#include "settings/startup_setting.h"
#include "ui/about_dialog.h"
#include "ui/quillset_icon.h"
#include "ui/texts.h"

namespace quillset {

// With no parent this is a top-level window, which is why it also gets a minimize button;
// programFolder_ is used only when saving.
QuillsetDialog::QuillsetDialog(std::string programFolder)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint),
      programFolder_(std::move(programFolder)) {
  setObjectName(QStringLiteral("102"));
  setWindowTitle(QString::fromUtf8(texts::kCaption));
  setWindowIcon(quillsetIcon());
  const velk::qtbase::DialogUnits du = velk::qtbase::setUpDialog(this, 200, 92);

  du.place(new QGroupBox(QString::fromUtf8(texts::kGroup), this), 7, 7, 186, 56);
  startWithSystem_ = new QCheckBox(QString::fromUtf8(texts::kStartWithSystem), this);
  startWithSystem_->setObjectName(QStringLiteral("1000"));
  du.place(startWithSystem_, 22, 24, 120, 10);
  popupOnInsert_ = new QCheckBox(QString::fromUtf8(texts::kPopupOnInsert), this);
  popupOnInsert_->setObjectName(QStringLiteral("1002"));
  du.place(popupOnInsert_, 22, 42, 120, 10);

  // Qt has no portable system menu, so the about item is a button.
  auto* about = new QPushButton(QString::fromUtf8(texts::kAboutItem), this);
  about->setObjectName(QStringLiteral("about"));
  du.place(about, 7, 71, 74, 14);
  auto* ok = new QPushButton(QString::fromUtf8(texts::kOk), this);
  ok->setObjectName(QStringLiteral("1001"));
  ok->setDefault(true);
  du.place(ok, 89, 71, 50, 14);
  auto* cancel = new QPushButton(QString::fromUtf8(texts::kCancel), this);
  cancel->setObjectName(QStringLiteral("IDCANCEL"));
  du.place(cancel, 143, 71, 50, 14);
  connect(ok, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(about, &QPushButton::clicked, this, [this] { showAbout(); });

  // Only clicked signals are connected, so setting the initial states here triggers no save.
  startWithSystem_->setChecked(startupEnabled());
  popupOnInsert_->setChecked(popupEnabled());
}

void QuillsetDialog::save() {
  // Both results are taken before the check, so the second write is tried even when the first
  // fails, and one setting can end up saved while the other is not.
  const bool startup = setStartup(startWithSystem_->isChecked(), programFolder_);
  const bool popup = setPopup(popupOnInsert_->isChecked());
  if (!startup || !popup) {
    velk::qtbase::showMessage(QString::fromUtf8(texts::kCannotSave),
                              velk::qtbase::MessageButtons::Ok);
    return;
  }
  accept();
}

void QuillsetDialog::showAbout() {
  // Lives on the stack; exec blocks until the About box closes, and the box is destroyed on
  // return.
  AboutDialog about(this);
  about.exec();
}

}  // namespace quillset
