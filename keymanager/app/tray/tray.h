// The key manager's tray: icon 104 with a tip, the menu (Config, Update,
// Exit) and balloons. Bindings: the desktop's tray (QSystemTrayIcon), a
// fallback where no tray exists that sends balloons to the desktop's
// notification service over D-Bus or only to the log, and a recording tray
// for tests. Balloons may be shown from any thread.
#ifndef TESSMOOR_APP_TRAY_TRAY_H
#define TESSMOOR_APP_TRAY_TRAY_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessmoor::app {

// Menu 202's commands.
enum TrayCommand : uint32_t {
  kTrayConfig = 32779,
  kTrayUpdate = 32783,
  kTrayExit = 32776,
};

struct TrayHandlers {
  std::function<void()> activated;          // left click: show the main window
  std::function<void(uint32_t)> command;    // a menu command
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Adds the icon with its tip; false when it cannot be shown.
  virtual bool Add(std::u16string_view tip) = 0;
  // A balloon on the icon; an empty title is allowed.
  virtual void Balloon(std::u16string_view text, std::u16string_view title) = 0;
  virtual void Remove() = 0;
};

}  // namespace tessmoor::app

#endif
