/*
 * Decides, before any QApplication exists, whether Qt could open a platform here. probePlatform
 * follows QT_QPA_PLATFORM when it is set, checking each ';'-separated name in turn. Otherwise it
 * tries a real X connection and then a Wayland socket plus plugin. When the probe itself picked
 * the platform, the result also names it.
 */
#include "qtbase/display_probe.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QDir>
#include <QLibraryInfo>

#include <cstdlib>
#include <string_view>

namespace velk::qtbase {
namespace {

// libxcb is loaded for the probe only (Qt's xcb platform needs it anyway),
// so the library does not link it.
bool xDisplayReachable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // A missing libxcb counts as no reachable X display.
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  bool reachable = false;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    int screen = 0;
    // The error flag, not only the pointer, decides whether the display was reached; the
    // connection is closed again on every path.
    void* connection = connect(nullptr, &screen);
    if (connection != nullptr) {
      reachable = hasError(connection) == 0;
      disconnect(connection);
    }
  }
  dlclose(xcb);
  return reachable;
}

bool waylandReachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // An unset or empty WAYLAND_DISPLAY falls back to "wayland-0". A relative name is taken under
  // XDG_RUNTIME_DIR, and without that directory the probe fails.
  std::string path = name != nullptr && *name != '\0' ? name : "wayland-0";
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // A live socket is not enough: Qt must also have a Wayland platform plugin in its plugins
  // directory.
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                       QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

bool namedPlatformUsable(std::string_view name) {
  // Example: "xcb:foo" becomes "xcb". A name made only of options becomes empty and is refused.
  name = name.substr(0, name.find(':'));  // "xcb:option=..." carries options
  if (name == "xcb") return xDisplayReachable();
  if (name.starts_with("wayland")) return waylandReachable();
  return !name.empty();  // offscreen, minimal, vnc...: no display to reach
}

}  // namespace

PlatformChoice probePlatform() {
  const char* named = std::getenv("QT_QPA_PLATFORM");
  if (named != nullptr && *named != '\0') {
    // A list separated by ';' is tried in order by Qt.
    std::string_view list(named);
    while (!list.empty()) {
      const size_t end = list.find(';');
      // The platform is left empty here because Qt reads QT_QPA_PLATFORM itself.
      if (namedPlatformUsable(list.substr(0, end))) return {true, {}};
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
    // A setting that names nothing usable fails outright; X and Wayland are not tried behind it.
    return {};
  }
  if (xDisplayReachable()) return {true, "xcb"};
  if (waylandReachable()) return {true, "wayland"};
  return {};
}

}  // namespace velk::qtbase
