// Whether Qt can open a platform here. Without a display Qt ends the whole
// process when a QApplication is made, so a library that makes its own asks
// first and fails cleanly instead.
#ifndef VELK_DIALOGS_QTBASE_DISPLAY_PROBE_H
#define VELK_DIALOGS_QTBASE_DISPLAY_PROBE_H

#include <string>

namespace velk::qtbase {

struct PlatformChoice {
  bool usable = false;
  // A platform to name to QApplication ("-platform"), empty for Qt's own
  // choice.
  std::string platform;
};

// QT_QPA_PLATFORM names a platform that needs no display, or names xcb or
// Wayland with that display reachable; when it is unset, an X display that
// xcb_connect reaches, else a Wayland socket with Qt's Wayland plugin.
PlatformChoice probePlatform();

}  // namespace velk::qtbase

#endif
