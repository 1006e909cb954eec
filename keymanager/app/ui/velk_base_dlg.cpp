/*
 * Holds what all key manager dialogs share. The constructor sets the object name, title and font,
 * and showEvent places the window once through PlaceDialog. On its first call, AddField builds the
 * field grid with OK and Cancel, and OK goes through the virtual OnOK so a subclass can check
 * entries before accepting.
 */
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
  // With no primary screen the window keeps its position. The offsets come from the screen's full
  // geometry: for example, 1920x1080 gives (760, 440).
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    window->move(area.width() / 2 - 200, area.height() / 2 - 100);
  }
}

CVELKBaseDlg::CVELKBaseDlg(const char* resource, Language language, const QString& title, Qt::WindowFlags flags)
    : QDialog(nullptr, flags), language_(language) {
  setObjectName(QString::fromLatin1(resource));
  setWindowTitle(title);
  setFont(velk::qtbase::dialogFont());
}

QLineEdit* CVELKBaseDlg::AddField(TextId label, const char* objectName) {
  // A null grid_ marks the first call. A dialog that never adds a field gets no layout from here
  // and builds its own.
  if (grid_ == nullptr) {
    auto* layout = new QVBoxLayout(this);
    grid_ = new QGridLayout;
    layout->addLayout(grid_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(Q(IDT_OK, language_), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(Q(IDT_CANCEL, language_), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(320);
  }
  QLineEdit* field = SecretField(this, objectName);
  // rows_ is the next free row: the first field goes in row 0, the second in row 1.
  grid_->addWidget(new QLabel(Q(label, language_), this), rows_, 0);
  grid_->addWidget(field, rows_, 1);
  ++rows_;
  return field;
}

// Placed once: a window the user moved and that is shown again stays where
// the user put it.
void CVELKBaseDlg::showEvent(QShowEvent* event) {
  if (!placed_) {
    PlaceDialog(this);
    placed_ = true;
  }
  QDialog::showEvent(event);
}

}  // namespace tessmoor::app
