/*
 * Paints the dialogs' key icon in code on a transparent pixmap at two sizes, so no image file is
 * needed.
 */
#include "ui/ylvane_icon.h"

#include <QPainter>
#include <QPixmap>

namespace ylvane {
namespace {

QPixmap keyImage(int size) {
  QPixmap image(size, size);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Shapes are drawn on a 16-unit grid and scaled: size 32 gives factor 2.
  p.scale(size / 16.0, size / 16.0);
  const QColor gold(0xD4, 0xA0, 0x17);
  p.setPen(QPen(QColor(0x6B, 0x4E, 0x0A), 1.0));
  p.setBrush(gold);
  // Bow with its hole, blade and two teeth.
  p.drawEllipse(QRectF(1.5, 4.5, 7, 7));
  p.drawRect(QRectF(7.5, 7, 7.5, 2));
  p.drawRect(QRectF(11, 9, 1.5, 2.5));
  p.drawRect(QRectF(13.5, 9, 1.5, 3));
  // The white hole is painted last, over the gold bow.
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(3.5, 6.5, 3, 3));
  return image;
}

}  // namespace

QIcon ylvaneIcon() {
  QIcon icon;
  icon.addPixmap(keyImage(16));
  icon.addPixmap(keyImage(32));
  return icon;
}

}  // namespace ylvane
