// Dialog 5000: choose one token from the list of labels.
#ifndef VELK_DIALOGS_UI_SELECT_LABEL_DIALOG_H
#define VELK_DIALOGS_UI_SELECT_LABEL_DIALOG_H

#include <QDialog>
#include <QStringList>

class QComboBox;

namespace ylvane {

class SelectLabelDialog : public QDialog {
 public:
  explicit SelectLabelDialog(const QStringList& labels);

  // Runs the dialog modally. On OK, true with selected = the list's current
  // index (-1 for an empty list).
  bool run(int* selected);

 private:
  QComboBox* list_;
};

}  // namespace ylvane

#endif
