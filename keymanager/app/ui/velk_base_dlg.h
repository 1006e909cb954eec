// The frame every key manager dialog has: no owner, placed at (screen
// width / 2 - 200, screen height / 2 - 100), the suite's dialog font, and
// for the entry dialogs rows of labelled fields over OK and Cancel. OK runs
// the dialog's check, which either accepts or shows its message and keeps
// the dialog open.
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
  CVELKBaseDlg(const char* resource, Language language, const QString& title);

 protected:
  // A labelled secret field in the next row.
  QLineEdit* AddField(TextId label, const char* objectName);
  // Called on OK; accept() when the entries are fine.
  virtual void Check() = 0;
  void showEvent(QShowEvent* event) override;

  Language language_;

 private:
  QGridLayout* grid_;
  int rows_ = 0;
};

}  // namespace tessmoor::app

#endif
