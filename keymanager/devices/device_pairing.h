// Pairing the two views of one token: the token as its PKCS#11 library
// lists it and as its SKF library lists it are one device when the SKF
// serial number begins with the whole PKCS#11 serial number.
#ifndef TESSMOOR_DEVICES_DEVICE_PAIRING_H
#define TESSMOOR_DEVICES_DEVICE_PAIRING_H

#include "devices/device.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {

using DeviceObjects = std::vector<std::unique_ptr<CDeviceFake>>;

// The PKCS#11 serial number is compared without the blanks that pad it to
// its 16-byte field (they are no part of the number the SKF side reports);
// an empty one pairs with nothing.
bool SerialsPair(std::string_view p11Serial, std::string_view skfSerial);

// The device's serial number read into a 64-byte buffer; empty when the
// read fails.
std::string ReadSerial(CDeviceFake& device);

// One CDevice per token from the views the two libraries listed: each
// PKCS#11 view that connects, with the first connecting SKF view whose
// serial pairs with it, then every other connecting SKF view on its own.
// Views that end up in no device are destroyed.
std::vector<std::shared_ptr<CDevice>> PairDevices(DeviceObjects p11, DeviceObjects skf, uint32_t defaultType);

// For a view of side `side` with serial `serial` (just inserted): the
// first of `candidates` (the other side's fresh views) that connects and
// pairs with it, taken out of the list; null when none does.
std::unique_ptr<CDeviceFake> TakePartner(SdkType side, const std::string& serial, DeviceObjects& candidates);

}  // namespace tessmoor

#endif
