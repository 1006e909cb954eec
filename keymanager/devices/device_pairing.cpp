/*
 * Builds device facades by matching each token's PKCS#11 view with its SKF view through their
 * serial numbers. ReadSerial gives a view's serial and SerialsPair decides whether two serials
 * match. PairDevices pairs two whole listings at once. TakePartner picks the partner of a single
 * inserted view from the other side's fresh views. Views are moved into the CDevice that uses
 * them, and any left over are destroyed with their vectors.
 */
#include "devices/device_pairing.h"

#include <cstring>

namespace tessmoor {

bool SerialsPair(std::string_view p11Serial, std::string_view skfSerial) {
  while (!p11Serial.empty() && p11Serial.back() == ' ') p11Serial.remove_suffix(1);
  return !p11Serial.empty() && skfSerial.starts_with(p11Serial);
}

std::string ReadSerial(CDeviceFake& device) {
  uint8_t buffer[64] = {};
  uint32_t length = sizeof buffer;
  if (device.GetSN(buffer, &length) != KMR_SUCCESS) return {};
  // The library may report a length beyond the buffer, so the copy is capped at 64 bytes. strnlen
  // then drops the zero bytes that follow the text.
  const size_t size = std::min<size_t>(length, sizeof buffer);
  return std::string(reinterpret_cast<const char*>(buffer), strnlen(reinterpret_cast<const char*>(buffer), size));
}

std::vector<std::shared_ptr<CDevice>> PairDevices(DeviceObjects p11, DeviceObjects skf, uint32_t defaultType) {
  // Each SKF view is connected and its serial read once.
  struct SkfView {
    std::unique_ptr<CDeviceFake> object;
    std::string serial;
  };
  std::vector<SkfView> skfViews;
  for (std::unique_ptr<CDeviceFake>& object : skf) {
    // A view that cannot connect stays behind in `skf` and is destroyed when PairDevices returns.
    if (object->Connect() != KMR_SUCCESS) continue;
    std::string serial = ReadSerial(*object);
    skfViews.push_back({std::move(object), std::move(serial)});
  }

  std::vector<std::shared_ptr<CDevice>> devices;
  for (std::unique_ptr<CDeviceFake>& object : p11) {
    if (object->Connect() != KMR_SUCCESS) continue;
    const std::string serial = ReadSerial(*object);
    std::unique_ptr<CDeviceFake> partner;
    for (SkfView& view : skfViews) {
      // A moved-out object marks an SKF view as already taken, so each SKF view joins at most one
      // PKCS#11 view.
      if (view.object && SerialsPair(serial, view.serial)) {
        partner = std::move(view.object);
        break;
      }
    }
    devices.push_back(std::make_shared<CDevice>(std::move(object), std::move(partner), defaultType));
  }
  for (SkfView& view : skfViews) {
    // Each unpaired SKF view becomes a device of its own, with the SKF type as default whatever
    // `defaultType` says.
    if (view.object) devices.push_back(std::make_shared<CDevice>(nullptr, std::move(view.object), SDK_TYPE_SKF));
  }
  return devices;
}

std::unique_ptr<CDeviceFake> TakePartner(SdkType side, const std::string& serial, DeviceObjects& candidates) {
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if ((*it)->Connect() != KMR_SUCCESS) continue;
    const std::string other = ReadSerial(**it);
    // SerialsPair takes the PKCS#11 serial first, so the argument order follows which side the
    // inserted view is on.
    const bool pairs = side == SDK_TYPE_PKCS11 ? SerialsPair(serial, other) : SerialsPair(other, serial);
    if (pairs) {
      std::unique_ptr<CDeviceFake> partner = std::move(*it);
      candidates.erase(it);
      return partner;
    }
  }
  return nullptr;
}

}  // namespace tessmoor
