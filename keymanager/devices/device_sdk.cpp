/*
 * Manages one device description and its two library bindings. SetSdkFiles stores the names and
 * paths, LoadSdkFiles builds and installs the PKCS#11 and SKF proxies, and GetDevices lists and
 * pairs their tokens into CDevice objects. Events come in through EventCallback, which calls
 * OnNotifyDeviceEvent; on an insertion that method looks for the token's other view before handing
 * the device to the manager. m_bindingLock guards the two proxy pointers, and Unload detaches them
 * under the lock before unloading them outside it.
 */
#include "devices/device_sdk.h"

#include "devices/device_manager.h"
#include "foundation/support/trace.h"

#include <cstring>
#include <utility>

namespace tessmoor {
namespace {

// A null text becomes empty, and any other text is cut to at most `room` characters.
std::string Bounded(const char* text, size_t room) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, room));
}

}  // namespace

CDeviceSDK::CDeviceSDK(std::string sdkName, std::string manufacturer, CDeviceManager* manager)
    : m_sdkName(Bounded(sdkName.c_str(), 255)),
      m_manufacturer(Bounded(manufacturer.c_str(), 255)),
      m_manager(manager) {}

CDeviceSDK::~CDeviceSDK() { Unload(); }

KeyManagerResult CDeviceSDK::SetSdkFiles(const char* cspName, const char* p11Path, const char* skfPath,
                                         const char* rztPath, uint32_t defaultType) {
  static constexpr const char* kTag = "CDeviceSDK::SetSdkFiles";
  if (cspName == nullptr || cspName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpsCspName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  m_cspName = Bounded(cspName, 511);
  // An empty or null path leaves the stored value unchanged; an empty RZT path is passed on as the
  // helper path and is ignored there.
  if (rztPath != nullptr && rztPath[0] != '\0') m_rztPath = Bounded(rztPath, 259);
  m_defaultType = defaultType;
  // m_defaultType is stored before this check, so a rejected type is still kept while the paths
  // below stay untouched.
  if (defaultType != SDK_TYPE_PKCS11 && defaultType != SDK_TYPE_SKF) {
    KM_TRACE_ERROR(kTag, "ulDefaultType is wrong! ulDefaultType = 0x%x", defaultType);
    return KMR_BAD_ARGUMENT;
  }
  // A library whose path was never set keeps an empty path, and LoadSdkFiles skips it.
  if (p11Path != nullptr && p11Path[0] != '\0') m_p11Path = Bounded(p11Path, 259);
  if (skfPath != nullptr && skfPath[0] != '\0') m_skfPath = Bounded(skfPath, 259);
  return KMR_SUCCESS;
}

void CDeviceSDK::EventCallback(std::unique_ptr<CDeviceFake> device, uint32_t eventType, void* argument) {
  // `argument` is the `this` that LoadSdkFiles placed in the init arguments.
  static_cast<CDeviceSDK*>(argument)->OnNotifyDeviceEvent(std::move(device), eventType);
}

KeyManagerResult CDeviceSDK::LoadSdkFiles(std::stop_token stop) {
  static constexpr const char* kTag = "CDeviceSDK::LoadSdkFiles";
  KM_TRACE_BEGIN(kTag);
  // Bindings already loaded are dropped first; each is made and loaded
  // outside the lock and installed once it is ready.
  Unload();
  bool anyLoaded = false;
  KeyManagerResult lastFailure = KMR_SUCCESS;
  if (!m_p11Path.empty()) {
    auto proxy = std::make_unique<CPKCS11Proxy>(m_cspName);
    // Only the library of the default type runs an event thread, so events come from one side
    // only.
    const SdkInitArgs args{m_defaultType == SDK_TYPE_PKCS11 ? 1u : 0u, &CDeviceSDK::EventCallback, this};
    if (const KeyManagerResult res = proxy->Load(m_p11Path.c_str(), m_rztPath.c_str(), &args); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pP11Proxy->Load() failed! ulRes = 0x%x", res);
      lastFailure = res;
    } else {
      std::lock_guard lock(m_bindingLock);
      m_p11Proxy = std::move(proxy);
      anyLoaded = true;
    }
  }
  // A PKCS#11 binding already installed stays installed after a stop.
  if (stop.stop_requested()) {
    KM_TRACE_ERROR(kTag, "Loading stopped!");
    return KMR_CANCELLED;
  }
  if (!m_skfPath.empty()) {
    auto proxy = std::make_unique<CGMDeviceProxy>(m_cspName);
    const SdkInitArgs args{m_defaultType == SDK_TYPE_SKF ? 1u : 0u, &CDeviceSDK::EventCallback, this};
    if (const KeyManagerResult res = proxy->Load(m_skfPath.c_str(), m_rztPath.c_str(), &args); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pSkfProxy->Load() failed! ulRes = 0x%x", res);
      lastFailure = res;
    } else {
      std::lock_guard lock(m_bindingLock);
      m_skfProxy = std::move(proxy);
      anyLoaded = true;
    }
  }
  if (!anyLoaded) {
    KM_TRACE_ERROR(kTag, "Both m_pSkfProxy and m_pP11Proxy are NULL!");
    // Example: no path set gives KMR_FAILED. If both libraries fail, the SKF failure is returned
    // because it was recorded last.
    return lastFailure != KMR_SUCCESS ? lastFailure : KMR_FAILED;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

void CDeviceSDK::Unload() {
  std::unique_ptr<CPKCS11Proxy> p11;
  std::unique_ptr<CGMDeviceProxy> skf;
  {
    std::lock_guard lock(m_bindingLock);
    p11 = std::move(m_p11Proxy);
    skf = std::move(m_skfProxy);
  }
  // Outside the lock: unloading joins the event thread, whose callback
  // takes the lock.
  if (p11) p11->Unload();
  if (skf) skf->Unload();
}

KeyManagerResult CDeviceSDK::GetDevices(std::vector<std::shared_ptr<CDevice>>* devices) {
  static constexpr const char* kTag = "CDeviceSDK::GetDevices";
  KM_TRACE_BEGIN(kTag);
  if (devices == nullptr) return KMR_BAD_ARGUMENT;
  // The lock is held through the whole listing, so a loader cannot swap a binding midway. Any
  // listing failure returns KMR_BAD_ARGUMENT with nothing appended.
  std::lock_guard lock(m_bindingLock);
  DeviceObjects p11;
  DeviceObjects skf;
  if (m_p11Proxy) {
    if (const KeyManagerResult res = m_p11Proxy->GetDevices(&p11); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pP11Proxy->GetDevices() failed! ulRes = 0x%x", res);
      return KMR_BAD_ARGUMENT;
    }
  }
  if (m_skfProxy) {
    if (const KeyManagerResult res = m_skfProxy->GetDevices(&skf); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pSkfProxy->GetDevices() failed! ulRes = 0x%x", res);
      return KMR_BAD_ARGUMENT;
    }
  }
  // Devices are appended to whatever `devices` already holds.
  for (std::shared_ptr<CDevice>& device : PairDevices(std::move(p11), std::move(skf), m_defaultType)) {
    devices->push_back(std::move(device));
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceSDK::OnNotifyDeviceEvent(std::unique_ptr<CDeviceFake> device, uint32_t eventType) {
  static constexpr const char* kTag = "CDeviceSDK::OnNotifyDeviceEvent";
  KM_TRACE_BEGIN(kTag);
  if (!device) {
    KM_TRACE_ERROR(kTag, "pEventFakeDev is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const SdkType side = device->GetSdkType();
  if (side != SDK_TYPE_PKCS11 && side != SDK_TYPE_SKF) {
    KM_TRACE_ERROR(kTag, "Event device type is wrong! ulDevType=0x%x", static_cast<uint32_t>(side));
    return KMR_BAD_ARGUMENT;
  }
  std::unique_ptr<CDeviceFake> partner;
  // Only an insertion looks for the other view; a removal yields a device holding just its own
  // side.
  if (eventType == DEVICE_EVENT_INSERTED) {
    const std::string serial = ReadSerial(*device);
    // The serial is read before the lock is taken. The lock is held while the other library lists
    // its tokens, which is why Unload must not hold the lock while it joins.
    std::lock_guard lock(m_bindingLock);
    CDeviceProxy* other = side == SDK_TYPE_PKCS11 ? static_cast<CDeviceProxy*>(m_skfProxy.get())
                                                  : static_cast<CDeviceProxy*>(m_p11Proxy.get());
    if (other != nullptr) {
      DeviceObjects fresh;
      // The views TakePartner does not choose are destroyed with `fresh` at the end of this block.
      if (other->GetDevices(&fresh) == KMR_SUCCESS) partner = TakePartner(side, serial, fresh);
    }
  }
  // `side` is one of the two types, so `device` fills its own slot and `partner`, possibly null,
  // fills the other. The event's side becomes the device's default type.
  std::unique_ptr<CDeviceFake> p11 = side == SDK_TYPE_PKCS11 ? std::move(device) : std::move(partner);
  std::unique_ptr<CDeviceFake> skf = side == SDK_TYPE_SKF ? std::move(device) : std::move(partner);
  auto made = std::make_shared<CDevice>(std::move(p11), std::move(skf), side);
  if (m_manager == nullptr) {
    KM_TRACE_ERROR(kTag, "s_pDeviceManager is NULL!");
    return KMR_FAILED;
  }
  const KeyManagerResult res = m_manager->NotifyDeviceEvent(std::move(made), eventType);
  KM_TRACE_END(kTag);
  return res;
}

}  // namespace tessmoor
