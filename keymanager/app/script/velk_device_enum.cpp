/*
 * Lets a page script enumerate the device manager's tokens and get told when they change. The
 * returned closure finds a session-kept CVELKDeviceEnum through a weak pointer and sends dispids
 * 1–5 to enumerate, count, bind an item, add a handler or remove a handler. EnumDevices registers
 * an EnumEventTarget with the manager. The manager calls Post, which copies each event onto the Qt
 * main loop, and there it goes to every script handler if the enumerator still exists. Item binds
 * a page device object by calling its member 1 with a handle issued for the session. Destruction
 * removes the registration.
 */
#include "app/script/velk_device_enum.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/script/device_handles.h"
#include "devices/device_description.h"
#include "devices/device_manager.h"
#include "foundation/support/code_page.h"
#include "foundation/support/result_codes.h"
#include "foundation/support/trace.h"
#include "velk/automation/variant.h"
#include "velk/com_ptr.h"

namespace tessmoor::script {

namespace {

// KeyManagerResult codes reach script callers as HRESULTs with their bits unchanged.
constexpr HRESULT Hr(KeyManagerResult r) { return static_cast<HRESULT>(r); }
// Locale passed to every Invoke below, the user default.
constexpr LCID kUserDefaultLocale = 0x400;

class CVELKDeviceEnum;

// What the manager holds: posts each event, as its copy, to the main loop,
// where it reaches the enumerator while that still exists.
class EnumEventTarget final : public IDeviceEventTarget {
 public:
  // The target holds the enumerator only weakly, so the manager's reference to it never keeps the
  // enumerator alive.
  explicit EnumEventTarget(std::weak_ptr<CVELKDeviceEnum> state) : state_(std::move(state)) {}
  void Post(uint32_t message, uintptr_t argument, const DeviceEventInfo& info) noexcept override;

 private:
  std::weak_ptr<CVELKDeviceEnum> state_;
};

// Must be owned by a shared_ptr, as DeviceEnumBehaviour does, because EnumDevices calls
// weak_from_this when it first creates the event target.
class CVELKDeviceEnum : public std::enable_shared_from_this<CVELKDeviceEnum> {
 public:
  // A non-null module is counted once for the enumerator's whole life and released when
  // moduleHold_ is destroyed.
  CVELKDeviceEnum(PageSession session, velk::ObjectCount* module) : session_(session) {
    if (module != nullptr) moduleHold_.emplace(*module);
  }
  // Unregistering here stops new posts; events already queued find the weak pointer expired and
  // are dropped.
  ~CVELKDeviceEnum() { Unregister(); }
  CVELKDeviceEnum(const CVELKDeviceEnum&) = delete;
  CVELKDeviceEnum& operator=(const CVELKDeviceEnum&) = delete;

  HRESULT EnumDevices(ULONG devType, ULONG force);
  HRESULT Count(ULONG* out);
  HRESULT Item(ULONG index, IDispatch* device);
  HRESULT AddHandler(IDispatch* handler);
  HRESULT RemoveHandler(IDispatch* handler);
  void OnDeviceChangedEvent(const DeviceEventInfo& info);

 private:
  // Removes by the raw target pointer. Clearing registeredWith_ makes repeated calls no-ops, and
  // it makes EnumDevices register again.
  void Unregister() {
    if (registeredWith_ != nullptr && target_) registeredWith_->RemoveEventHandler(target_.get(), 0);
    registeredWith_ = nullptr;
  }

  PageSession session_;
  // A call with a different type drops the registration; the same EnumDevices call then registers
  // again.
  ULONG devType_ = 2;
  // Script handlers in the order they were added, compared by IDispatch pointer so that none
  // appears twice.
  std::vector<velk::ComPtr<IDispatch>> handlers_;
  std::shared_ptr<EnumEventTarget> target_;
  CDeviceManager* registeredWith_ = nullptr;
  std::optional<velk::ObjectHold> moduleHold_;
};

// May run on any thread the manager uses. Other messages and the argument are ignored, and info is
// captured by value, so the manager's struct may go away once Post returns.
void EnumEventTarget::Post(uint32_t message, uintptr_t, const DeviceEventInfo& info) noexcept {
  if (message != WM_KEYMGR_DEVICEEVENT) return;
  QCoreApplication* loop = QCoreApplication::instance();
  if (loop == nullptr) return;  // no main loop: nothing could deliver it
  std::weak_ptr<CVELKDeviceEnum> state = state_;
  QMetaObject::invokeMethod(
      loop,
      [state, info] {
        if (const std::shared_ptr<CVELKDeviceEnum> s = state.lock()) s->OnDeviceChangedEvent(info);
      },
      Qt::QueuedConnection);
}

HRESULT CVELKDeviceEnum::EnumDevices(ULONG devType, ULONG force) {
  static constexpr const char* kTag = "CVELKDeviceEnum::EnumDevices";
  KM_TRACE_BEGIN(kTag);
  if (devType != devType_) {
    Unregister();
    devType_ = devType;
  }
  CDeviceManager* manager = CDeviceManager::GetInstance();
  if (manager == nullptr) {
    KM_TRACE_ERROR(kTag, "CDeviceManager::GetInstance() failed!");
    return E_FAIL;
  }
  // Created once, on the first enumeration, and reused for every later registration.
  if (!target_) target_ = std::make_shared<EnumEventTarget>(weak_from_this());
  // Registers only when not yet registered with this manager, so repeated enumerations do not add
  // duplicate handlers.
  if (registeredWith_ != manager) {
    Unregister();
    manager->AddEventHandler(target_, 0);
    registeredWith_ = manager;
  }
  // Any non-zero force is passed as 1.
  const KeyManagerResult result = manager->EnumDevices(kKeyManagerRegistryPath, force != 0 ? 1 : 0);
  // Any failure is one: a code without the top bit is not a success.
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "EnumDevices() failed! hr=0x%x", result);
    return Hr(result);
  }
  KM_TRACE_END(kTag);
  return S_OK;
}

HRESULT CVELKDeviceEnum::Count(ULONG* out) {
  static constexpr const char* kTag = "CVELKDeviceEnum::get_Count";
  KM_TRACE_BEGIN(kTag);
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pVal is NULL!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  CDeviceManager* manager = CDeviceManager::GetInstance();
  *out = manager != nullptr ? manager->GetDeviceCount() : 0;
  KM_TRACE(kTag, "Device count:%d", static_cast<int>(*out));
  return S_OK;
}

HRESULT CVELKDeviceEnum::Item(ULONG index, IDispatch* device) {
  static constexpr const char* kTag = "CVELKDeviceEnum::get_Item";
  KM_TRACE_BEGIN(kTag);
  if (device == nullptr) {
    KM_TRACE_ERROR(kTag, "pIDevice is NULL!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  CDeviceManager* manager = CDeviceManager::GetInstance();
  if (manager == nullptr) {
    KM_TRACE_ERROR(kTag, "CDeviceManager::GetInstance() return NULL!");
    return Hr(KMR_FAILED);
  }
  const std::shared_ptr<CDevice> found = manager->GetDevice(index);
  // A null device, whatever the index, fails with KMR_FAILED before any handle is issued.
  if (!found) {
    KM_TRACE_ERROR(kTag, "pDeviceMngr->GetDevice(ulIndex) return NULL!");
    return Hr(KMR_FAILED);
  }
  // SetObject of the device object with the device's handle; its result
  // is not looked at.
  velk::Variant handle = velk::Variant::UInt32(IssueDeviceHandle(session_, found));
  // One positional argument and no named arguments: dispid 1 receives only the handle.
  DISPPARAMS params{handle.get(), nullptr, 1, 0};
  velk::Variant ignored;
  device->Invoke(1, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, ignored.put(), nullptr, nullptr);
  KM_TRACE_END(kTag);
  return S_OK;
}

// The handler's IDispatch, or null when it has none.
velk::ComPtr<IDispatch> DispatchOf(IDispatch* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_IDispatch, &found)) || found == nullptr) return {};
  return velk::ComPtr<IDispatch>(static_cast<IDispatch*>(found));
}

HRESULT CVELKDeviceEnum::AddHandler(IDispatch* handler) {
  static constexpr const char* kTag = "CVELKDeviceEnum::AddHandler";
  KM_TRACE_BEGIN(kTag);
  velk::ComPtr<IDispatch> dispatch = DispatchOf(handler);
  if (!dispatch) {
    KM_TRACE_ERROR(kTag, "pIDeventDisp is NULL or has no IDispatch!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  for (const velk::ComPtr<IDispatch>& h : handlers_) {
    // Adding a handler already present succeeds without adding it again.
    if (h.get() == dispatch.get()) return S_OK;
  }
  handlers_.push_back(std::move(dispatch));
  KM_TRACE_END(kTag);
  return S_OK;
}

HRESULT CVELKDeviceEnum::RemoveHandler(IDispatch* handler) {
  static constexpr const char* kTag = "CVELKDeviceEnum::RemoveHandler";
  KM_TRACE_BEGIN(kTag);
  // A null handler, or one that was never added, is not an error.
  if (handler == nullptr) return S_OK;
  velk::ComPtr<IDispatch> dispatch = DispatchOf(handler);
  if (!dispatch) {
    KM_TRACE_ERROR(kTag, "pIDeventDisp has no IDispatch!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  velk::ComPtr<IDispatch> removed;  // let go after the list is consistent again
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->get() == dispatch.get()) {
      removed = std::move(*it);
      handlers_.erase(it);
      break;
    }
  }
  KM_TRACE_END(kTag);
  return S_OK;
}

// Runs on the main loop. The label is a fixed array that may lack a terminator, so strnlen bounds
// it; a failed conversion sends an empty label instead of dropping the event.
void CVELKDeviceEnum::OnDeviceChangedEvent(const DeviceEventInfo& info) {
  static constexpr const char* kTag = "CVELKDeviceEnum::OnDeviceChangedEvent";
  KM_TRACE(kTag, "type %u, index %u", info.eventType, info.deviceIndex);
  const std::string_view label(info.label, strnlen(info.label, sizeof info.label));
  const std::u16string wide = CodePageToWide(label, CodePage::Ansi).value_or(u"");
  // A handler may add or remove handlers from its event: the calls go to
  // the list as it was when the event arrived, each held for its call.
  const std::vector<velk::ComPtr<IDispatch>> handlers = handlers_;
  for (const velk::ComPtr<IDispatch>& handler : handlers) {
    // Arguments in reverse order: the script sees (label, index, type).
    velk::Variant args[3] = {velk::Variant::UInt32(info.eventType), velk::Variant::UInt32(info.deviceIndex),
                             velk::Variant::String(velk::Bstr::FromUtf16(wide))};
    // The VARIANT structs are copied bitwise, and the strings stay owned by args, which live until
    // the end of this iteration.
    VARIANT raw[3] = {*args[0].get(), *args[1].get(), *args[2].get()};
    DISPPARAMS params{raw, nullptr, 3, 0};
    velk::Variant ignored;
    // Member 0 of each handler is called. Its result and failure are ignored, so one failing
    // handler does not stop the others.
    handler->Invoke(0, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, ignored.put(), nullptr, nullptr);
  }
}

}  // namespace

velk::MemberCall DeviceEnumBehaviour(PageSession session, velk::ObjectCount* module) {
  auto state = std::make_shared<CVELKDeviceEnum>(session, module);
  // The enumerator keeps its registration, its handlers and the module
  // until the page session ends, also after the page let the object go.
  KeepForSession(session, state);
  std::weak_ptr<CVELKDeviceEnum> weak = state;
  // Only a weak pointer is captured. After the session drops the enumerator, every call returns
  // KMR_MISSING_STATE.
  return [weak](const velk::MemberSpec& member, velk::CallFrame& frame) -> HRESULT {
    const std::shared_ptr<CVELKDeviceEnum> s = weak.lock();
    if (!s) return Hr(KMR_MISSING_STATE);  // the session has ended
    switch (member.dispid) {
      case 1:
        // Frame slots follow the script's argument order, e.g. EnumDevices(type, force) reads
        // slots 0 and 1.
        return s->EnumDevices(frame.UInt32(0), frame.UInt32(1));
      case 2:
        return s->Count(frame.Slot<ULONG>(0));
      case 3:
        return s->Item(frame.UInt32(0), frame.Object(1));
      case 4:
        return s->AddHandler(frame.Object(0));
      case 5:
        return s->RemoveHandler(frame.Object(0));
      default:
        return Hr(KMR_NOT_SUPPORTED);
    }
  };
}

}  // namespace tessmoor::script
