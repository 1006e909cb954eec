/*
 * Paints the program icon, a rounded box with a check mark, with QPainter at 16 and 32 pixels and
 * puts both into one QIcon, so Qt can pick the nearer size.
 */
#include "ui/quillset_icon.h"

#include <QPainter>
#include <QPixmap>

namespace quillset {
namespace {

QPixmap image(int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap's contents are undefined, so it is cleared first.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates are on a 16-unit grid; at 32 pixels the scale is 2.0, so one drawing fits both
  // sizes.
  p.scale(size / 16.0, size / 16.0);
  p.setPen(QPen(QColor(0x1F, 0x4E, 0x9A), 1.2));
  p.setBrush(QColor(0xE8, 0xF0, 0xFC));
  p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
  p.setPen(QPen(QColor(0x1F, 0x8A, 0x3A), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5)}));
  return pixmap;
}

}  // namespace

QIcon quillsetIcon() {
  QIcon icon;
  icon.addPixmap(image(16));
  icon.addPixmap(image(32));
  return icon;
}

}  // namespace quillset
