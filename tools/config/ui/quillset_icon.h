// Quillset's icon (resource 128): a checked box.
#ifndef VELK_TOOLS_CONFIG_UI_QUILLSET_ICON_H
#define VELK_TOOLS_CONFIG_UI_QUILLSET_ICON_H

#include <QIcon>

namespace quillset {

QIcon quillsetIcon();

}  // namespace quillset

#endif
