// CDeviceManager: the one object through which the key manager finds
// tokens. It reads the device descriptions, loads each in a loader thread
// of its own, lists and pairs the tokens, registers their RSA certificates
// in the user's personal store, follows insertions and removals, and posts
// every change (message 0x501) to the registered receivers, each its own
// copy of the event record.
//
// Devices are shared-owned: a refresh or a stop releases the manager's
// devices (their views disconnected and dropped) but a holder keeps a valid
// object that answers 0x8100000B.
#ifndef TESSMOOR_DEVICES_DEVICE_MANAGER_H
#define TESSMOOR_DEVICES_DEVICE_MANAGER_H

#include "devices/device.h"
#include "devices/device_sdk.h"
#include "devices/event_target.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessmoor {

class CDeviceManager {
 public:
  CDeviceManager();
  CDeviceManager(const CDeviceManager&) = delete;
  CDeviceManager& operator=(const CDeviceManager&) = delete;
  ~CDeviceManager();

  // The process's manager, made on the first call.
  static CDeviceManager* GetInstance(void* unused = nullptr);
  // Stops and destroys the process's manager.
  static void ReleaseInstance();

  KeyManagerResult AddEventHandler(std::shared_ptr<IDeviceEventTarget> target, uintptr_t argument);
  KeyManagerResult RemoveEventHandler(const IDeviceEventTarget* target, uintptr_t argument);

  // With `force` 0 nothing happens. Otherwise: the descriptions are read
  // from HKLM `registryPath` while none is listed, then the loader threads
  // start when none ever started, else the device list is rebuilt.
  KeyManagerResult EnumDevices(const char* registryPath, int force);
  uint32_t GetDeviceCount();
  // Null for an index at or beyond the count.
  std::shared_ptr<CDevice> GetDevice(uint32_t index);
  // The listed device whose certificate list holds `cert` (that very
  // object), or null.
  std::shared_ptr<CDevice> FindDeviceOf(const CX509Certificate* cert);

  // Called by a description for a device of an event of its library.
  KeyManagerResult NotifyDeviceEvent(std::shared_ptr<CDevice> device, uint32_t eventType);

  // Whether a loader thread still runs; WaitForLoaders joins them all.
  bool IsLoading() const;
  void WaitForLoaders();

  // The stop order: loader threads asked to stop and joined, events
  // refused from then on, devices released, bindings unloaded. The manager
  // can not be used afterwards.
  void Stop();

 private:
  struct Handler {
    std::shared_ptr<IDeviceEventTarget> target;
    uintptr_t argument;
  };

  KeyManagerResult AddSdk(std::unique_ptr<CDeviceSDK> sdk);
  void LoadSdkFiles();
  void LoaderThread(std::stop_token stop, CDeviceSDK* sdk);
  KeyManagerResult AddSdkDevices(CDeviceSDK* sdk);
  // Under m_lock: appends a device and registers its certificates; a device
  // whose label cannot be read is logged, released and not listed (the
  // read's result is returned).
  KeyManagerResult AppendDevice(const std::shared_ptr<CDevice>& device, std::string* label);
  KeyManagerResult RefreshDeviceList();
  KeyManagerResult OnNotifyDeviceEvent(std::shared_ptr<CDevice> device, uint32_t eventType);
  KeyManagerResult OnInsertion(std::shared_ptr<CDevice> device);
  KeyManagerResult OnRemoval(const std::shared_ptr<CDevice>& device);
  void PostLocked(const DeviceEventInfo& info, const char* line);
  void ReleaseDevicesLocked();
  static void RegistDeviceCert(CDevice* device);
  static void UnregistDeviceCert(CDevice* device);

  // Loader threads: touched by the thread that calls EnumDevices and Stop.
  std::mutex m_loaderLock;
  std::vector<std::jthread> m_loaders;
  bool m_loadersStarted = false;

  // Guards everything below.
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<CDeviceSDK>> m_descriptions;
  std::vector<std::shared_ptr<CDevice>> m_devices;
  std::vector<std::shared_ptr<CDevice>> m_removed;
  std::vector<Handler> m_handlers;
  bool m_stopping = false;
};

}  // namespace tessmoor

#endif
