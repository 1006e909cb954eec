// Brevlift's pictures, drawn at run time: its icon (resource 128), a box with
// an arrow rising out of it, and the header picture (bitmap 129), a banner
// with the icon that the dialog stretches over its header box.
#ifndef VELK_TOOLS_UPDATER_UI_BREVLIFT_PICTURES_H
#define VELK_TOOLS_UPDATER_UI_BREVLIFT_PICTURES_H

#include <QIcon>
#include <QPixmap>

namespace brevlift {

QIcon BrevliftIcon();
QPixmap HeaderPicture();

}  // namespace brevlift

#endif
