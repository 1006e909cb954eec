// The device descriptions of the registry: every subkey of the key
// manager's configuration key names the libraries and provider of one
// token maker.
#ifndef TESSMOOR_DEVICES_DEVICE_DESCRIPTION_H
#define TESSMOOR_DEVICES_DEVICE_DESCRIPTION_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessmoor {

inline constexpr char kKeyManagerRegistryPath[] = "SOFTWARE\\VELK\\VELKUKeyManager";

struct DeviceDescription {
  std::string sdkName;       // "SDKName", required
  std::string manufacturer;  // "Manufacturer", required
  uint32_t defaultType = 0;  // "DefaultSdkType", required, 2 or 3
  std::string cspName;       // "CSPName", checked when the description is made
  std::string p11Image;      // "P11Image", optional
  std::string skfImage;      // "SKFImage", optional
  std::string rztImage;      // "RZTImage", optional
};

// Reads every subkey of HKLM `path` in registry order; a subkey with a
// missing or wrong required value is logged and skipped. The registry's
// error when the key does not open, 0x81000006 when it has no subkey.
KeyManagerResult ReadDeviceDescriptions(const char* path, std::vector<DeviceDescription>* descriptions);

}  // namespace tessmoor

#endif
