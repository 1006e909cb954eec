// A token inserted or removed: the balloon with its label, and for an
// insertion the expiry check on the worker and, when "VELKPOPUP" is set,
// the web page. Runs on the main thread with a copy of the event record.
#ifndef TESSMOOR_APP_TASKS_KEY_EVENT_H
#define TESSMOOR_APP_TASKS_KEY_EVENT_H

#include "app/model/key_device.h"
#include "app/texts/km_texts.h"
#include "app/tray/tray.h"

#include <functional>
#include <memory>
#include <string>

namespace tessmoor::app {

enum : uint32_t { kDeviceInserted = 1, kDeviceRemoved = 2, kDeviceListChanged = 3 };

struct DeviceEvent {
  uint32_t type = 0;
  uint32_t index = 0;
  std::string label;  // ANSI
};

struct KeyEventActions {
  // Posts WM_KEYMGR_CHECKCERTVALID with the device to the worker.
  std::function<void(std::shared_ptr<KeyDevice>)> checkCertValid;
  // Opens the web page for the device (PostIE).
  std::function<void(std::shared_ptr<KeyDevice>)> openWebPage;
};

// String 105 for an insertion, 106 otherwise, with the label.
std::u16string KeyEventText(const DeviceEvent& event, Language language);

KeyManagerResult HandleKeyEvent(const DeviceEvent* event, DeviceList* manager, Tray& tray, Language language,
                                const KeyEventActions& actions);

}  // namespace tessmoor::app

#endif
