/*
 * Draws the program's pictures in code: an icon of an open box with an arrow rising out of it,
 * made at 16, 32 and 48 pixels, and a 400×48 header with a blue gradient and the icon on a white
 * disc. Both pictures go through DrawIcon, which scales a 16-unit drawing to any rectangle.
 */
#include "ui/brevlift_pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace brevlift {
namespace {

const QColor kBlue(0x1F, 0x5F, 0xA8);
const QColor kGreen(0x2E, 0xA0, 0x4F);

// The icon on a 16-unit grid: an open box with an arrow rising out of it.
void DrawIcon(QPainter& p, const QRectF& area) {
  p.save();
  p.translate(area.topLeft());
  // The scale maps 16 units onto the area; for example, a 32-pixel area gives 2 pixels per unit.
  p.scale(area.width() / 16.0, area.height() / 16.0);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kBlue, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(0xE8, 0xF0, 0xFC));
  p.drawPolygon(QPolygonF({QPointF(2, 8), QPointF(14, 8), QPointF(13, 14.5), QPointF(3, 14.5)}));
  QPainterPath arrow;
  arrow.moveTo(8, 1);
  arrow.lineTo(12.5, 5.5);
  arrow.lineTo(9.6, 5.5);
  arrow.lineTo(9.6, 11);
  arrow.lineTo(6.4, 11);
  arrow.lineTo(6.4, 5.5);
  arrow.lineTo(3.5, 5.5);
  arrow.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(kGreen);
  p.drawPath(arrow);
  p.restore();
}

QPixmap IconImage(int size) {
  QPixmap pixmap(size, size);
  // The transparent fill keeps everything outside the box and arrow clear.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  DrawIcon(p, QRectF(0, 0, size, size));
  return pixmap;
}

}  // namespace

QIcon BrevliftIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(IconImage(size));
  return icon;
}

QPixmap HeaderPicture() {
  constexpr int kWidth = 400;
  constexpr int kHeight = 48;
  QPixmap pixmap(kWidth, kHeight);
  QPainter p(&pixmap);
  // The gradient runs horizontally from left to right.
  QLinearGradient sky(0, 0, kWidth, 0);
  sky.setColorAt(0, kBlue);
  sky.setColorAt(1, QColor(0x8C, 0xB8, 0xE8));
  p.fillRect(pixmap.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xFF, 0xFF));
  p.drawEllipse(QRectF(6, 4, 40, 40));
  // The 32-pixel icon at (10, 8) sits inside the 40-pixel disc at (6, 4), with a 4-pixel margin on
  // each side.
  DrawIcon(p, QRectF(10, 8, 32, 32));
  return pixmap;
}

}  // namespace brevlift
