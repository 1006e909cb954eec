/*
 * Makes the dialogs' font and turns dialog-template units into pixels from that font's own
 * metrics. setUpDialog joins the two: it sets the font on a dialog, fixes the dialog's size from
 * its template size and returns the units its controls are then placed with.
 */
#include "qtbase/dialog_font.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <QWidget>

namespace velk::qtbase {

QFont dialogFont() {
  QStringList families{QStringLiteral("SimSun"), QString::fromUtf8("宋体")};
  for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
    if (QFontDatabase::isSmoothlyScalable(family)) {
      families << family;
      break;
    }
  }
  QFont font;
  font.setFamilies(families);
  font.setPointSize(10);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average width as Windows takes it: the 52 letters' extent / 26,
  // halved with rounding.
  const int extent = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Example: a 52-letter extent of 364 pixels gives 364 / 26 = 14, then (14 + 1) / 2 = 7, so a
  // 50-unit width is 50 * 7 / 4 = 87 pixels.
  baseX_ = (extent / 26 + 1) / 2;
  baseY_ = metrics.height();
  // Clamped to 1 so that a font reporting no metrics still gives nonzero sizes.
  if (baseX_ <= 0) baseX_ = 1;
  if (baseY_ <= 0) baseY_ = 1;
}

QSize DialogUnits::size(int width, int height) const {
  // Integer division rounds each pixel value down, so small unit counts can come out as 0 pixels.
  return {width * baseX_ / 4, height * baseY_ / 8};
}

QRect DialogUnits::rect(int x, int y, int width, int height) const {
  return {x * baseX_ / 4, y * baseY_ / 8, width * baseX_ / 4, height * baseY_ / 8};
}

void DialogUnits::place(QWidget* control, int x, int y, int width, int height) const {
  control->setGeometry(rect(x, y, width, height));
}

DialogUnits setUpDialog(QWidget* dialog, int width, int height) {
  const QFont font = dialogFont();
  dialog->setFont(font);
  const DialogUnits units(font);
  dialog->setFixedSize(units.size(width, height));
  return units;
}

}  // namespace velk::qtbase
