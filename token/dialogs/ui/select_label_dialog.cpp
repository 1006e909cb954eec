#include "ui/select_label_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "qtbase/dialog_font.h"
#include "ui/texts.h"
#include "ui/ylvane_icon.h"

namespace ylvane {

// Shows the labels in a drop-down list with the first one chosen, plus OK and Cancel buttons; run
// reports the chosen index after OK.
SelectLabelDialog::SelectLabelDialog(const QStringList& labels)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("5000"));
  setWindowTitle(QString::fromUtf8(texts::kSelectCaption));
  setWindowIcon(ylvaneIcon());
  const velk::qtbase::DialogUnits du = velk::qtbase::setUpDialog(this, 187, 81);

  auto* caption = new QLabel(QString::fromUtf8(texts::kDeviceList), this);
  du.place(caption, 14, 14, 32, 9);

  list_ = new QComboBox(this);
  list_->setObjectName(QStringLiteral("5002"));
  // The template's 95 units are the list with its drop-down part; the
  // closed box keeps its own height.
  const QRect box = du.rect(14, 26, 166, 95);
  // Width and position come from the units; height comes from the combo box itself.
  list_->setGeometry(box.x(), box.y(), box.width(), list_->sizeHint().height());
  list_->addItems(labels);
  // -1 leaves an empty list with no selection, which run then reports as -1.
  list_->setCurrentIndex(labels.isEmpty() ? -1 : 0);

  auto* ok = new QPushButton(QString::fromUtf8(texts::kOk), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  du.place(ok, 33, 60, 50, 14);
  auto* cancel = new QPushButton(QString::fromUtf8(texts::kCancel), this);
  cancel->setObjectName(QStringLiteral("IDCANCEL"));
  du.place(cancel, 109, 60, 50, 14);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool SelectLabelDialog::run(int* selected) {
  // Cancel or closing the window returns false and leaves *selected as it was.
  if (exec() != QDialog::Accepted) return false;
  *selected = list_->currentIndex();
  return true;
}

}  // namespace ylvane
