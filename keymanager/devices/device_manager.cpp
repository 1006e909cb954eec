/*
 * Keeps the process's list of token devices and tells registered handlers of each change.
 * EnumDevices reads the device descriptions once, then LoadSdkFiles starts one loader thread per
 * description, and each loader's AddSdkDevices lists that description's devices under m_lock.
 * Later EnumDevices calls rebuild the list through RefreshDeviceList, while NotifyDeviceEvent
 * feeds a library's insertions and removals into OnInsertion and OnRemoval. Each change is posted
 * to every handler with m_lock held, and the RSA certificates of listed devices are registered or
 * unregistered alongside. Where both locks are held, m_loaderLock is taken before m_lock.
 */
#include "devices/device_manager.h"

#include "devices/device_description.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/trace.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace tessmoor {
namespace {

// The size check comes first, so strncasecmp over a.size() compares every character: "Tok" and
// "tOK" match, "abc" and "ABCD" differ on size alone.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A device's label or serial number through a 128- or 64-byte buffer.
KeyManagerResult ReadText(CDevice& device, KeyManagerResult (CDevice::*read)(uint8_t*, uint32_t*), size_t room,
                          std::string* text) {
  std::vector<uint8_t> buffer(room, 0);
  // The length carries the buffer's room in and the read's length out; on failure `text` is left
  // as it was.
  uint32_t length = static_cast<uint32_t>(room);
  const KeyManagerResult res = (device.*read)(buffer.data(), &length);
  if (res != KMR_SUCCESS) return res;
  // A reported length above the room is clamped, and the text stops at the first NUL inside it: a
  // 128-byte label read reporting 128 over "Tok\0…" gives "Tok".
  const size_t size = std::min<size_t>(length, room);
  text->assign(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), size));
  return KMR_SUCCESS;
}

// Used only for traces: the address as an unsigned for the %x format, so a 64-bit address shows
// only its low 32 bits.
unsigned LogValue(const void* pointer) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer)); }

// Function-local statics, so the lock and the slot exist before any manager is made and are set up
// once even when first calls race.
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<CDeviceManager>& Instance() {
  static std::unique_ptr<CDeviceManager> instance;
  return instance;
}

}  // namespace

CDeviceManager::CDeviceManager() = default;

// Stop can run twice: after an explicit Stop the loader, device and description lists are empty,
// so this pass only sets m_stopping again.
CDeviceManager::~CDeviceManager() { Stop(); }

// The check and the creation happen under InstanceLock, so racing first calls make one manager;
// the argument is ignored. The returned pointer is invalid once ReleaseInstance has run.
CDeviceManager* CDeviceManager::GetInstance(void*) {
  std::lock_guard lock(InstanceLock());
  if (!Instance()) Instance() = std::make_unique<CDeviceManager>();
  return Instance().get();
}

void CDeviceManager::ReleaseInstance() {
  std::unique_ptr<CDeviceManager> manager;
  {
    std::lock_guard lock(InstanceLock());
    // Moving out leaves the slot empty, so a GetInstance meanwhile or later builds a new manager
    // instead of returning the one being destroyed.
    manager = std::move(Instance());
  }
  // Stopped and destroyed outside the lock: the stop joins threads.
  manager.reset();
}

// A pair of the same target object and the same argument is listed once, and adding it again still
// returns success, so each pair gets one post per event; the same target with another argument is
// a separate handler.
KeyManagerResult CDeviceManager::AddEventHandler(std::shared_ptr<IDeviceEventTarget> target, uintptr_t argument) {
  static constexpr const char* kTag = "CDeviceManager::AddEventHandler";
  if (!target) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_lock);
  for (const Handler& h : m_handlers) {
    if (h.target == target && h.argument == argument) {
      KM_TRACE(kTag, "This window and arg are exist!");
      return KMR_SUCCESS;
    }
  }
  KM_TRACE(kTag, "hEventWnd=0x%x, pArg=0x%x has been added!", LogValue(target.get()), static_cast<unsigned>(argument));
  m_handlers.push_back({std::move(target), argument});
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceManager::RemoveEventHandler(const IDeviceEventTarget* target, uintptr_t argument) {
  static constexpr const char* kTag = "CDeviceManager::RemoveEventHandler";
  std::shared_ptr<IDeviceEventTarget> removed;  // released outside the lock
  // The guard is declared after `removed`, so it unlocks first and the target's last reference, if
  // this held it, is dropped with m_lock free. An unknown pair is not an error.
  std::lock_guard lock(m_lock);
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if (it->target.get() == target && it->argument == argument) {
      removed = std::move(it->target);
      m_handlers.erase(it);
      KM_TRACE(kTag, "hEventWnd=0x%x, pArg=0x%x has been removed!", LogValue(target), static_cast<unsigned>(argument));
      return KMR_SUCCESS;
    }
  }
  KM_TRACE(kTag, "This window and arg are not exist!");
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceManager::AddSdk(std::unique_ptr<CDeviceSDK> sdk) {
  static constexpr const char* kTag = "CDeviceManager::AddSdk";
  std::lock_guard lock(m_lock);
  for (const std::unique_ptr<CDeviceSDK>& listed : m_descriptions) {
    // Names are compared without regard to case: "Vendor" after "vendor" is refused and that sdk
    // is destroyed on return.
    if (SameIgnoringCase(listed->SdkName(), sdk->SdkName())) {
      KM_TRACE(kTag, "SDK %s is exist!", sdk->SdkName().c_str());
      return KMR_BAD_ARGUMENT;
    }
  }
  KM_TRACE(kTag, "SDK %s has been added!", sdk->SdkName().c_str());
  m_descriptions.push_back(std::move(sdk));
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceManager::EnumDevices(const char* registryPath, int force) {
  static constexpr const char* kTag = "CDeviceManager::EnumDevices";
  KM_TRACE_BEGIN(kTag);
  // Force 0 returns success at once, even when nothing was ever enumerated.
  if (force == 0) {
    KM_TRACE(kTag, "Device list is exist, return!");
    return KMR_SUCCESS;
  }
  bool readRegistry = false;
  {
    std::lock_guard lock(m_lock);
    if (m_stopping) return KMR_MISSING_STATE;
    // The registry is read only while no description is listed, and without m_lock; each
    // description then takes the lock through AddSdk.
    readRegistry = m_descriptions.empty();
  }
  if (readRegistry) {
    std::vector<DeviceDescription> read;
    if (const KeyManagerResult res = ReadDeviceDescriptions(registryPath, &read); res != KMR_SUCCESS) return res;
    for (const DeviceDescription& d : read) {
      auto sdk = std::make_unique<CDeviceSDK>(d.sdkName, d.manufacturer, this);
      if (sdk->SetSdkFiles(d.cspName.c_str(), d.p11Image.c_str(), d.skfImage.c_str(), d.rztImage.c_str(),
                           d.defaultType) != KMR_SUCCESS) {
        // A description whose files cannot be set is skipped; a repeated name is dropped by
        // AddSdk, whose result is not checked here.
        continue;
      }
      AddSdk(std::move(sdk));
    }
  }
  // m_loaderLock is held across both branches, so two calls can not both start loaders. If every
  // thread creation failed, m_loadersStarted stays false and the next call tries loading again.
  std::lock_guard loaders(m_loaderLock);
  if (!m_loadersStarted) {
    LoadSdkFiles();
  } else {
    RefreshDeviceList();
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

void CDeviceManager::LoadSdkFiles() {
  static constexpr const char* kTag = "CDeviceManager::LoadSdkFiles";
  std::vector<CDeviceSDK*> descriptions;
  {
    std::lock_guard lock(m_lock);
    // Devices listed before are released first. The raw description pointers stay valid in the
    // threads because m_descriptions is only appended to until Stop, which joins the loaders
    // before taking it.
    ReleaseDevicesLocked();
    for (const std::unique_ptr<CDeviceSDK>& sdk : m_descriptions) descriptions.push_back(sdk.get());
  }
  for (CDeviceSDK* sdk : descriptions) {
    // A description is loaded by one thread at a time.
    if (sdk->IsLoading()) {
      KM_TRACE(kTag, "SDK %s is still loading, skipped!", sdk->SdkName().c_str());
      continue;
    }
    // The flag is set before the thread starts and cleared by the thread, or here when creation
    // fails, so a refresh in between leaves this description alone.
    sdk->SetLoading(true);
    try {
      m_loaders.emplace_back([this, sdk](std::stop_token stop) { LoaderThread(std::move(stop), sdk); });
      m_loadersStarted = true;
    } catch (const std::system_error& e) {
      KM_TRACE_ERROR(kTag, "CreateThread() failed! rv=0x%x", static_cast<unsigned>(e.code().value()));
      sdk->SetLoading(false);
    }
  }
}

// Each early return clears the loading flag itself; on the path through AddSdkDevices, that method
// clears it under m_lock.
void CDeviceManager::LoaderThread(std::stop_token stop, CDeviceSDK* sdk) {
  static constexpr const char* kTag = "CDeviceManager::SDKLoadThreadProc";
  KeyManagerResult res = sdk->LoadSdkFiles(stop);
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "LoadSdkFiles() failed! dwRes = 0x%x", res);
    sdk->SetLoading(false);
    return;
  }
  // A stop asked for during the load skips the listing; Stop then releases and unloads.
  if (stop.stop_requested()) {
    sdk->SetLoading(false);
    return;
  }
  res = AddSdkDevices(sdk);
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "AddSdkDevices() failed! dwRes = 0x%x", res);
}

KeyManagerResult CDeviceManager::AddSdkDevices(CDeviceSDK* sdk) {
  static constexpr const char* kTag = "CDeviceManager::AddSdkDevices";
  std::lock_guard lock(m_lock);
  // The loading ends under the lock, so a refresh either sees the
  // description loading (and leaves it to this thread) or sees it done
  // with its devices listed.
  struct LoadingEnds {
    CDeviceSDK* sdk;
    ~LoadingEnds() { sdk->SetLoading(false); }
  } loadingEnds{sdk};
  // Once Stop has begun nothing is listed, and LoadingEnds still clears the flag.
  if (m_stopping) return KMR_CANCELLED;
  std::vector<std::shared_ptr<CDevice>> devices;
  if (const KeyManagerResult res = sdk->GetDevices(&devices); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSdk->GetDevices() failed! ulRes = 0x%x", res);
    return res;
  }
  // Only the last device's result is returned: with A failing then B succeeding it is success, the
  // other way round it is A's failure. One event is posted if any device was added.
  KeyManagerResult last = KMR_SUCCESS;
  bool added = false;
  for (const std::shared_ptr<CDevice>& device : devices) {
    std::string label;
    last = AppendDevice(device, &label);
    added = added || last == KMR_SUCCESS;
  }
  if (added) {
    PostLocked(DeviceEventInfo{DEVICE_EVENT_LIST_UPDATED, 0, {}},
               "Device updated event has been posted to Wnd:0x%x and Arg:0x%x!");
  }
  return last;
}

KeyManagerResult CDeviceManager::AppendDevice(const std::shared_ptr<CDevice>& device, std::string* label) {
  static constexpr const char* kTag = "CDeviceManager::AddSdkDevices";
  // The label read doubles as the connection check. A device that fails it is released here, so
  // the caller must not use it afterwards.
  const KeyManagerResult res = ReadText(*device, &CDevice::GetLabel, 128, label);
  if (res != KMR_SUCCESS) {
    const DeviceIdentity id = device->Identity();
    if (!id.hasDefault) {
      KM_TRACE_ERROR(kTag, "The default device object is NULL!");
    } else {
      KM_TRACE_ERROR(kTag, "Device (Solt ID:%d, Name:%s) connect or get label failed!", static_cast<int>(id.defaultSlot),
                     id.defaultName.c_str());
    }
    device->Release();
    return res;
  }
  m_devices.push_back(device);
  RegistDeviceCert(device.get());
  KM_TRACE(kTag, "Add device %s", label->c_str());
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceManager::RefreshDeviceList() {
  static constexpr const char* kTag = "CDeviceManager::RefreshDeviceList";
  KM_TRACE_BEGIN(kTag);
  std::lock_guard lock(m_lock);
  // A token still there keeps its device, so what pages and threads hold
  // of it (bindings, login, pending keys) stays valid; its information and
  // certificates are read again. Devices of tokens gone are released.
  std::vector<std::shared_ptr<CDevice>> listed = std::move(m_devices);
  // The clear puts m_devices in a known empty state, since a moved-from vector is only valid but
  // unspecified.
  m_devices.clear();
  // Devices parked by removal events are released only now, at the next refresh, or by a stop.
  for (const std::shared_ptr<CDevice>& device : m_removed) device->Release();
  m_removed.clear();
  for (const std::unique_ptr<CDeviceSDK>& sdk : m_descriptions) {
    // A description still loading lists its devices when its loader ends.
    if (sdk->IsLoading()) continue;
    std::vector<std::shared_ptr<CDevice>> devices;
    if (sdk->GetDevices(&devices) != KMR_SUCCESS) continue;
    for (const std::shared_ptr<CDevice>& device : devices) {
      // A matched old device is taken out of `listed`, so each old device is kept for at most one
      // fresh device.
      const auto same = std::find_if(listed.begin(), listed.end(),
                                     [&](const std::shared_ptr<CDevice>& d) { return d->SameToken(*device); });
      if (same == listed.end()) {
        std::string label;
        AppendDevice(device, &label);
        continue;
      }
      std::shared_ptr<CDevice> kept = std::move(*same);
      listed.erase(same);
      // The fresh duplicate is released and the old object kept; its information and certificate
      // list (asked with 1) are read again before AppendDevice checks its label and registers its
      // certificates. Should that label read fail, the kept device is released and dropped.
      device->Release();
      kept->ReadInfo();
      CertificateList reread;
      kept->GetCertificates(1, &reread);
      std::string label;
      AppendDevice(kept, &label);
    }
  }
  // Old devices no fresh device matched belong to tokens gone.
  for (const std::shared_ptr<CDevice>& device : listed) device->Release();
  // Posted on every refresh, even when the list did not change.
  PostLocked(DeviceEventInfo{DEVICE_EVENT_LIST_UPDATED, 0, {}},
             "Device updated event has been posted to Wnd:0x%x and Arg:0x%x!");
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

uint32_t CDeviceManager::GetDeviceCount() {
  std::lock_guard lock(m_lock);
  const auto count = static_cast<uint32_t>(m_devices.size());
  KM_TRACE("CDeviceManager::GetDeviceCount", "Device count:0x%x", count);
  return count;
}

std::shared_ptr<CDevice> CDeviceManager::GetDevice(uint32_t index) {
  std::lock_guard lock(m_lock);
  if (index >= m_devices.size()) {
    KM_TRACE_ERROR("CDeviceManager::GetDevice", "Device ulIndex is incorrect! Device count is:0x%x",
                   static_cast<uint32_t>(m_devices.size()));
    return nullptr;
  }
  // The shared copy keeps the device valid for the caller after a refresh or removal drops it from
  // the list.
  return m_devices[index];
}

std::shared_ptr<CDevice> CDeviceManager::FindDeviceOf(const CX509Certificate* cert) {
  if (cert == nullptr) return nullptr;
  std::lock_guard lock(m_lock);
  for (const std::shared_ptr<CDevice>& device : m_devices) {
    CertificateList list;
    if (device->GetCertificates(0, &list) != KMR_SUCCESS) continue;
    for (const CertificatePtr& held : *list) {
      // Matched by object identity: a separate certificate object of the same encoding is not
      // found.
      if (held.get() == cert) return device;
    }
  }
  return nullptr;
}

KeyManagerResult CDeviceManager::NotifyDeviceEvent(std::shared_ptr<CDevice> device, uint32_t eventType) {
  KM_TRACE("CDeviceManager::NotifyDeviceEvent", "Event type:0x%x", eventType);
  return OnNotifyDeviceEvent(std::move(device), eventType);
}

KeyManagerResult CDeviceManager::OnNotifyDeviceEvent(std::shared_ptr<CDevice> device, uint32_t eventType) {
  static constexpr const char* kTag = "CDeviceManager::OnNotifyDeviceEvent";
  if (!device) {
    KM_TRACE_ERROR(kTag, "pEventDev is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  std::lock_guard lock(m_lock);
  if (m_stopping) {
    // The bindings are about to go: the event's device is dropped while
    // its library is still loaded.
    device->Release();
    return KMR_CANCELLED;
  }
  // Every event type other than insertion is handled as a removal.
  if (eventType == DEVICE_EVENT_INSERTED) return OnInsertion(std::move(device));
  return OnRemoval(device);
}

KeyManagerResult CDeviceManager::OnInsertion(std::shared_ptr<CDevice> device) {
  static constexpr const char* kTag = "CDeviceManager::OnNotifyDeviceEvent";
  std::string serial;
  if (const KeyManagerResult res = ReadText(*device, &CDevice::GetSN, 64, &serial); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pEventDev->GetSN() failed! ulRes=0x%x", res);
    device->Release();
    return res;
  }
  const std::string library = device->Identity().defaultLibrary;
  for (const std::shared_ptr<CDevice>& listed : m_devices) {
    std::string listedSerial;
    if (!SameIgnoringCase(listed->Identity().defaultLibrary, library)) continue;
    if (ReadText(*listed, &CDevice::GetSN, 64, &listedSerial) != KMR_SUCCESS) continue;
    // The same library (without regard to case) and serial number means the token is listed
    // already: the new object is released and no event is posted. Listed devices whose serial can
    // not be read are passed over.
    if (SameIgnoringCase(listedSerial, serial)) {
      KM_TRACE(kTag, "Device %s is existed! return!", serial.c_str());
      device->Release();
      return KMR_SUCCESS;
    }
  }
  std::string label;
  if (const KeyManagerResult res = ReadText(*device, &CDevice::GetLabel, 128, &label); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Connect to new device failed! ulRes=0x%x.", res);
    device->Release();
    return res;
  }
  m_devices.push_back(device);
  RegistDeviceCert(device.get());
  // The new device's index is the last position, and it goes out with the event.
  const auto index = static_cast<uint32_t>(m_devices.size() - 1);
  KM_TRACE(kTag, "Device %s is inserted! It's index is:0x%x.", label.c_str(), index);
  DeviceEventInfo info{DEVICE_EVENT_INSERTED, index, {}};
  // The record's label starts zeroed and at most size-1 bytes are copied, so the label stays
  // NUL-terminated; a longer label is cut.
  std::strncpy(info.label, label.c_str(), sizeof info.label - 1);
  PostLocked(info, "Event has been posted to Wnd:0x%x and Arg:0x%x!");
  return KMR_SUCCESS;
}

KeyManagerResult CDeviceManager::OnRemoval(const std::shared_ptr<CDevice>& device) {
  static constexpr const char* kTag = "CDeviceManager::OnNotifyDeviceEvent";
  const DeviceIdentity gone = device->Identity();
  // The event's device only identifies the token and is released at once. A listed device matches
  // by library, then by P11 slot when both have a PKCS#11 view, else by SKF name when both have an
  // SKF view; with neither view in common there is no match.
  device->Release();
  for (size_t i = 0; i < m_devices.size(); ++i) {
    const DeviceIdentity id = m_devices[i]->Identity();
    if (!SameIgnoringCase(id.defaultLibrary, gone.defaultLibrary)) continue;
    bool same = false;
    if (id.hasP11 && gone.hasP11) {
      same = id.p11Slot == gone.p11Slot;
    } else if (id.hasSkf && gone.hasSkf) {
      same = SameIgnoringCase(id.skfName, gone.skfName);
    }
    if (!same) continue;
    std::shared_ptr<CDevice> removed = m_devices[i];
    std::string label;
    // A failed read leaves the label empty; the removal goes on.
    ReadText(*removed, &CDevice::GetLabel, 128, &label);
    UnregistDeviceCert(removed.get());
    KM_TRACE(kTag, "Device %s is removed! It's index is:0x%x.", label.c_str(), static_cast<uint32_t>(i));
    m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(i));
    // Parked in m_removed instead of released, so it lasts until the next refresh or stop. The
    // posted index is its position before the erase; later devices shift down by one.
    m_removed.push_back(std::move(removed));
    DeviceEventInfo info{DEVICE_EVENT_REMOVED, static_cast<uint32_t>(i), {}};
    std::strncpy(info.label, label.c_str(), sizeof info.label - 1);
    PostLocked(info, "Event has been posted to Wnd:0x%x and Arg:0x%x!");
    return KMR_SUCCESS;
  }
  // A removal matching no listed device posts nothing and still succeeds.
  return KMR_SUCCESS;
}

void CDeviceManager::PostLocked(const DeviceEventInfo& info, const char* line) {
  // The caller holds m_lock through every Post, so a Post must not call back into a method that
  // takes m_lock.
  for (const Handler& h : m_handlers) {
    h.target->Post(WM_KEYMGR_DEVICEEVENT, h.argument, info);
    KM_TRACE("CDeviceManager::PostEvent", line, LogValue(h.target.get()), static_cast<unsigned>(h.argument));
  }
}

void CDeviceManager::ReleaseDevicesLocked() {
  for (const std::shared_ptr<CDevice>& device : m_devices) device->Release();
  for (const std::shared_ptr<CDevice>& device : m_removed) device->Release();
  m_devices.clear();
  m_removed.clear();
}

void CDeviceManager::RegistDeviceCert(CDevice* device) {
  if (device == nullptr) {
    KM_TRACE_ERROR("CDeviceManager::RegistDeviceCert", "pDevice is NULL!");
    return;
  }
  CertificateList list;
  if (device->GetCertificates(0, &list) != KMR_SUCCESS) return;
  for (const CertificatePtr& cert : *list) {
    uint32_t keyType = 0;
    // Only certificates whose key type reads as RSA are registered; a certificate whose type can
    // not be read is skipped.
    if (cert->get_KeyType(&keyType) == KMR_SUCCESS && keyType == KEY_ALG_RSA) cert->RegistToIE();
  }
}

void CDeviceManager::UnregistDeviceCert(CDevice* device) {
  if (device == nullptr) {
    KM_TRACE_ERROR("CDeviceManager::UnregistDeviceCert", "pDevice is NULL!");
    return;
  }
  CertificateList list;
  if (device->GetCertificates(0, &list) != KMR_SUCCESS) return;
  // Every listed certificate is unregistered, whatever its key type.
  for (const CertificatePtr& cert : *list) cert->UnregistrFromIE();
}

bool CDeviceManager::IsLoading() const {
  std::lock_guard lock(m_lock);
  for (const std::unique_ptr<CDeviceSDK>& sdk : m_descriptions) {
    if (sdk->IsLoading()) return true;
  }
  return false;
}

// Joins without asking the threads to stop; holding m_loaderLock makes EnumDevices and Stop wait
// until then.
void CDeviceManager::WaitForLoaders() {
  std::lock_guard loaders(m_loaderLock);
  for (std::jthread& t : m_loaders) {
    if (t.joinable()) t.join();
  }
}

void CDeviceManager::Stop() {
  {
    std::lock_guard loaders(m_loaderLock);
    // Stop is asked of every loader before any is joined, so they wind down together instead of
    // one after another.
    for (std::jthread& t : m_loaders) t.request_stop();
    // Joined without a time limit: each loader ends at its next check.
    for (std::jthread& t : m_loaders) {
      if (t.joinable()) t.join();
    }
    m_loaders.clear();
  }
  std::vector<std::unique_ptr<CDeviceSDK>> descriptions;
  {
    std::lock_guard lock(m_lock);
    // Set after the loaders are joined; from here EnumDevices and device events are refused.
    m_stopping = true;
    ReleaseDevicesLocked();
    descriptions = std::move(m_descriptions);
    m_descriptions.clear();
  }
  // Each binding's event thread is joined by its unload; an event it still
  // delivers meanwhile is dropped (m_stopping).
  for (std::unique_ptr<CDeviceSDK>& sdk : descriptions) sdk->Unload();
  descriptions.clear();
}

}  // namespace tessmoor
