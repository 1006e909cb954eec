// The JavaScript shim served at "/velk-bridge.js": VelkBridge.connect()
// builds proxies for the scripting objects from the type library.
#ifndef TESSMOOR_APP_BRIDGE_BRIDGE_SHIM_H
#define TESSMOOR_APP_BRIDGE_BRIDGE_SHIM_H

#include <string_view>

namespace tessmoor::bridge {

std::string_view BridgeShimScript();

}  // namespace tessmoor::bridge

#endif
