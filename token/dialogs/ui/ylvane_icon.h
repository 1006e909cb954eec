// The small icon of the selection and PIN dialogs.
#ifndef VELK_DIALOGS_UI_YLVANE_ICON_H
#define VELK_DIALOGS_UI_YLVANE_ICON_H

#include <QIcon>

namespace ylvane {

// A key, drawn at 16 and 32 pixels. Call on the GUI thread.
QIcon ylvaneIcon();

}  // namespace ylvane

#endif
