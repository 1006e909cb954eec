// The device facade seen through the application's device model: a
// KeyDevice over a shared CDevice and a DeviceList over the device
// manager. Each adapter keeps its device as a shared owner, so a refresh of
// the manager's list never frees a device that a window or the worker still
// holds; such a stale device answers the facade's error.
#ifndef TESSMOOR_APP_APPLICATION_DEVICE_ADAPTER_H
#define TESSMOOR_APP_APPLICATION_DEVICE_ADAPTER_H

#include "app/model/key_device.h"
#include "devices/device.h"
#include "devices/device_manager.h"

#include <memory>
#include <string>
#include <vector>

namespace tessmoor::app {

class FacadeDevice : public KeyDevice {
 public:
  explicit FacadeDevice(std::shared_ptr<CDevice> device) : device_(std::move(device)) {}

  std::string Label() override;
  std::string SerialNumber() override;
  KeyManagerResult GetCertCount(uint32_t& count) override;
  KeyManagerResult GetCertObj(uint32_t index, std::shared_ptr<CX509Certificate>& certificate) override;
  KeyManagerResult ChangePIN(uint32_t pinType, std::string_view oldPin, std::string_view newPin,
                             uint32_t& retries) override;

  const std::shared_ptr<CDevice>& device() const { return device_; }

 private:
  std::shared_ptr<CDevice> device_;
};

class ManagerDeviceList : public DeviceList {
 public:
  // registryPath: the HKLM key whose device descriptions a rescan reads.
  ManagerDeviceList(CDeviceManager* manager, std::string registryPath)
      : manager_(manager), registryPath_(std::move(registryPath)) {}

  std::vector<std::shared_ptr<KeyDevice>> Devices() override;
  void Rescan() override;

 private:
  CDeviceManager* manager_;
  std::string registryPath_;
};

}  // namespace tessmoor::app

#endif
