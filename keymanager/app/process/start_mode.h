// What a start of the key manager is asked to do, from its arguments: one
// of the registration switches (words begun with "-" or "/", any case),
// which does its registration work and nothing else, or an ordinary start,
// which after an update ("/AU" alone) shows a balloon instead of the main
// window.
#ifndef TESSMOOR_APP_PROCESS_START_MODE_H
#define TESSMOOR_APP_PROCESS_START_MODE_H

#include <string>
#include <vector>

namespace tessmoor::app {

enum class Registration { None, UnregServer, RegServer, UnregServerPerUser, RegServerPerUser, Service };

struct StartMode {
  Registration registration = Registration::None;
  bool afterUpdate = false;  // exactly "/AU"
  // A registration run starts no tray, device manager, worker or download.
  bool runsApplication() const { return registration == Registration::None; }
};

// args: the arguments after the program name.
StartMode ParseStartMode(const std::vector<std::string>& args);

}  // namespace tessmoor::app

#endif
