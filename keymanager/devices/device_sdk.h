// CDeviceSDK: one device description with its two library bindings (the
// PKCS#11 one and the SKF one). It loads them, lists and pairs their
// tokens, and turns the default library's events into devices for the
// manager.
#ifndef TESSMOOR_DEVICES_DEVICE_SDK_H
#define TESSMOOR_DEVICES_DEVICE_SDK_H

#include "devices/device.h"
#include "devices/device_pairing.h"
#include "devices/gm_device_proxy.h"
#include "devices/pkcs11_proxy.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tessmoor {

class CDeviceManager;

class CDeviceSDK {
 public:
  // `manager` receives the devices of this description's events; it
  // outlives the description.
  CDeviceSDK(std::string sdkName, std::string manufacturer, CDeviceManager* manager);
  CDeviceSDK(const CDeviceSDK&) = delete;
  CDeviceSDK& operator=(const CDeviceSDK&) = delete;
  ~CDeviceSDK();

  KeyManagerResult SetSdkFiles(const char* cspName, const char* p11Path, const char* skfPath,
                               const char* rztPath, uint32_t defaultType);
  // Loads both libraries that are named; 0 when at least one loaded (each
  // failure logged). A stop asked for between the two loads ends it early
  // with 0x81000007.
  KeyManagerResult LoadSdkFiles(std::stop_token stop = {});
  // New devices for every token of the loaded libraries, paired.
  KeyManagerResult GetDevices(std::vector<std::shared_ptr<CDevice>>* devices);
  // A device object of an event of the default library (type 1 inserted,
  // 2 removed): made into a device, its other view found for an
  // insertion, and handed to the manager.
  KeyManagerResult OnNotifyDeviceEvent(std::unique_ptr<CDeviceFake> device, uint32_t eventType);
  // Unloads both bindings (their event threads stop first) and drops them.
  void Unload();

  const std::string& SdkName() const { return m_sdkName; }
  const std::string& Manufacturer() const { return m_manufacturer; }
  const std::string& CspName() const { return m_cspName; }
  uint32_t DefaultType() const { return m_defaultType; }

  // Set while a loader thread works on this description.
  bool IsLoading() const { return m_loading.load(); }
  void SetLoading(bool loading) { m_loading.store(loading); }

 private:
  static void EventCallback(std::unique_ptr<CDeviceFake> device, uint32_t eventType, void* argument);

  std::string m_sdkName;       // at most 255 characters
  std::string m_manufacturer;  // at most 255 characters
  std::string m_cspName;       // at most 511 characters
  std::string m_p11Path;       // at most 259 characters
  std::string m_skfPath;
  std::string m_rztPath;
  uint32_t m_defaultType = 0;
  CDeviceManager* m_manager;
  std::atomic<bool> m_loading{false};

  // Guards the two binding pointers: a loader installs them, the event
  // path and the listing use them.
  mutable std::mutex m_bindingLock;
  std::unique_ptr<CPKCS11Proxy> m_p11Proxy;
  std::unique_ptr<CGMDeviceProxy> m_skfProxy;
};

}  // namespace tessmoor

#endif
