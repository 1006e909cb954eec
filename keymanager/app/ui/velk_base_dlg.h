// The base of every key manager dialog: no owner, its dialog number as its
// object name, its title and the suite's dialog font, placed at (screen
// width / 2 - 200, screen height / 2 - 100) when first shown. An entry
// dialog adds rows of labelled fields, which come over OK and Cancel; OK
// runs the dialog's OnOK, which either accepts or shows its message and
// keeps the dialog open.
#ifndef TESSMOOR_APP_UI_VELK_BASE_DLG_H
#define TESSMOOR_APP_UI_VELK_BASE_DLG_H

#include "app/texts/km_texts.h"

#include <QDialog>

class QGridLayout;
class QLineEdit;

namespace tessmoor::app {

// Moves a window to where the key manager's dialogs appear.
void PlaceDialog(QWidget* window);

class CVELKBaseDlg : public QDialog {
 public:
  static constexpr Qt::WindowFlags kDialogFlags =
      Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

  CVELKBaseDlg(const char* resource, Language language, const QString& title, Qt::WindowFlags flags = kDialogFlags);

 protected:
  // A labelled secret field in the next row; the first one also brings
  // OK and Cancel below the rows.
  QLineEdit* AddField(TextId label, const char* objectName);
  // OK of an entry dialog: ends it with 1 (accepted); a dialog that checks
  // its entries first overrides it.
  virtual void OnOK() { accept(); }
  void showEvent(QShowEvent* event) override;

  Language language_;

 private:
  QGridLayout* grid_ = nullptr;
  int rows_ = 0;
  bool placed_ = false;
};

}  // namespace tessmoor::app

#endif
