// The dialogs' font and their geometry in dialog units. The dialogs are laid
// out as Windows lays out a dialog template: one horizontal unit is a quarter
// of the font's average Latin letter width, one vertical unit an eighth of
// its height.
#ifndef VELK_DIALOGS_QTBASE_DIALOG_FONT_H
#define VELK_DIALOGS_QTBASE_DIALOG_FONT_H

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

namespace velk::qtbase {

// "宋体" at 10 points: the families SimSun and 宋体 where installed, then the
// first scalable family that has the Simplified Chinese glyphs.
QFont dialogFont();

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }
  QSize size(int width, int height) const;
  QRect rect(int x, int y, int width, int height) const;
  // Puts a control at its template position and size.
  void place(QWidget* control, int x, int y, int width, int height) const;

 private:
  int baseX_;
  int baseY_;
};

// Gives a dialog the dialog font and its template size (the client area,
// width x height in dialog units) and returns the units for its controls.
DialogUnits setUpDialog(QWidget* dialog, int width, int height);

}  // namespace velk::qtbase

#endif
