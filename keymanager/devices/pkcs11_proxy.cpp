#include "devices/pkcs11_proxy.h"

#include "devices/p11_error.h"
#include "devices/pkcs11_device.h"
#include "devices/serial_helper.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tessmoor {
namespace {

// The slot id a library may give back with "no slot".
constexpr CK_SLOT_ID kNoSlot = 0xFFFFFFFF;
// A library that keeps answering events while they are drained at load is
// not asked more often than this.
constexpr int kMaxDrainedEvents = 256;

}  // namespace

// Shared by the binding and its thread. The thread delivers events only
// under `lock` while `stop` is clear, and sleeps on `wake`, so that a stop
// ends it at once instead of after its sleep.
struct CPKCS11Proxy::EventThread {
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

CPKCS11Proxy::CPKCS11Proxy(std::string cspName) : CDeviceProxy(std::move(cspName)) {}

CPKCS11Proxy::~CPKCS11Proxy() { Unload(); }

void CPKCS11Proxy::FreeLibrary() {
  if (m_module != nullptr) velk_library_free(m_module);
  m_module = nullptr;
  m_pFunctionList = nullptr;
  m_initialisedByUs = false;
}

KeyManagerResult CPKCS11Proxy::Load(const char* libraryPath, const char* helperPath,
                                    const SdkInitArgs* initArgs) {
  static constexpr const char* kTag = "CPKCS11Proxy::Load";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckLoadArguments(kTag, libraryPath, initArgs); result != KMR_SUCCESS) {
    return result;
  }
  if (IsLoaded()) Unload();
  m_libraryPath = Bounded(libraryPath, 259);

  KM_TRACE(kTag, "Load DLL file name:%s, binded CSP:%s", m_libraryPath.c_str(), m_cspName.c_str());
  m_module = velk_library_load(m_libraryPath.c_str());
  if (m_module == nullptr) {
    const uint32_t error = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "LoadLibraryA() failed! rv=0x%x", error);
    return error != 0 ? error : KMR_FAILED;
  }

  // A library without the export cannot be used at all.
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(velk_library_symbol(m_module, "C_GetFunctionList"));
  CK_RV rv = getList != nullptr ? getList(&m_pFunctionList) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv == CKR_OK && m_pFunctionList == nullptr) rv = CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "pCGetFunctionList() failed! rv=0x%lx", rv);
    FreeLibrary();
    return ConvertP11Error(rv);
  }

  KM_TRACE(kTag, "Try to call C_Initialize() for %s...", m_libraryPath.c_str());
  rv = Call(&CK_FUNCTION_LIST::C_Initialize, nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    KM_TRACE_ERROR(kTag, "%s C_Initialize() failed! rv=0x%lx", m_libraryPath.c_str(), rv);
    FreeLibrary();
    return ConvertP11Error(rv);
  }
  // Another user in this process initialised it: that user finalises it.
  m_initialisedByUs = rv == CKR_OK;
  KM_TRACE(kTag, "%s C_Initialize() OK!", m_libraryPath.c_str());

  // Tokens present now are listed by the loader, not reported as events.
  for (int i = 0; i < kMaxDrainedEvents; ++i) {
    CK_SLOT_ID slot = kNoSlot;
    if (Call(&CK_FUNCTION_LIST::C_WaitForSlotEvent, CK_FLAGS{CKF_DONT_BLOCK}, &slot, nullptr) != CKR_OK ||
        slot == kNoSlot) {
      break;
    }
  }

  TakeSerialHelper(helperPath);

  if (initArgs->startEventThread != 0) {
    m_callback = initArgs->callback;
    m_callbackArgument = initArgs->callbackArgument;
    auto state = std::make_shared<EventThread>();
    state->thread = std::thread(EventThreadProc, state, this);
    m_event = std::move(state);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

void CPKCS11Proxy::StopEventThread() {
  std::shared_ptr<EventThread> state = std::exchange(m_event, nullptr);
  if (!state) return;
  {
    std::lock_guard lock(state->lock);
    state->stop = true;
  }
  state->wake.notify_all();
  // The library's wait never blocks, so the thread is back within one
  // question to the library.
  state->thread.join();
}

KeyManagerResult CPKCS11Proxy::Unload() {
  static constexpr const char* kTag = "CPKCS11Proxy::Unload";
  StopEventThread();
  if (m_module != nullptr && m_initialisedByUs) {
    const CK_RV rv = Call(&CK_FUNCTION_LIST::C_Finalize, nullptr);
    if (rv != CKR_OK) KM_TRACE_ERROR(kTag, "C_Finalize() failed! rv=0x%lx", rv);
  }
  FreeLibrary();
  if (m_serialHelper != nullptr) m_serialHelper->Release();
  m_serialHelper = nullptr;
  m_callback = nullptr;
  m_callbackArgument = nullptr;
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Proxy::GetDevices(std::vector<std::unique_ptr<CDeviceFake>>* devices) {
  static constexpr const char* kTag = "CPKCS11Proxy::GetDevices";
  KM_TRACE_BEGIN(kTag);
  if (devices == nullptr) return KMR_BAD_ARGUMENT;
  if (m_pFunctionList == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pFunctionList is NULL!");
    return KMR_MISSING_STATE;
  }
  CK_ULONG count = 0;
  CK_RV rv = Call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL{CK_TRUE}, nullptr, &count);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GetSlotList() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  if (count == 0) {
    KM_TRACE(kTag, "Slot count:0x%lx", count);
    return KMR_SUCCESS;
  }
  std::vector<CK_SLOT_ID> slots(count);
  rv = Call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL{CK_TRUE}, slots.data(), &count);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GetSlotList() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  slots.resize(std::min<size_t>(count, slots.size()));
  for (CK_SLOT_ID slot : slots) {
    // Devices are hardware tokens: a software token's slot is left out.
    CK_SLOT_INFO info{};
    rv = Call(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, &info);
    if (rv != CKR_OK) {
      KM_TRACE_ERROR(kTag, "C_GetSlotInfo() failed! rv=0x%lx", rv);
      continue;
    }
    if ((info.flags & CKF_HW_SLOT) == 0) {
      KM_TRACE(kTag, "Skip software slot:0x%lx", slot);
      continue;
    }
    KM_TRACE(kTag, "Add slot:0x%lx", slot);
    devices->push_back(std::make_unique<CPKCS11Device>(this, slot, m_cspName));
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Proxy::OnDeviceEvent(CK_SLOT_ID slotId) {
  static constexpr const char* kTag = "CPKCS11Proxy::OnDeviceEvent";
  // The slot says whether a token is in it; a token that is there but
  // cannot be opened now (busy, say) is not a removal.
  CK_SLOT_INFO info{};
  const CK_RV rv = Call(&CK_FUNCTION_LIST::C_GetSlotInfo, slotId, &info);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GetSlotInfo() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  auto device = std::make_unique<CPKCS11Device>(this, slotId, m_cspName);
  uint32_t type = DEVICE_EVENT_REMOVED;
  if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
    if (const KeyManagerResult result = device->Connect(); result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pEventDev->Connect() failed! ulRes = 0x%x", result);
      return result;
    }
    KM_TRACE(kTag, "Is an inserted event!");
    type = DEVICE_EVENT_INSERTED;
  } else {
    KM_TRACE(kTag, "Is a removed event!");
  }
  if (m_callback != nullptr) m_callback(std::move(device), type, m_callbackArgument);
  return KMR_SUCCESS;
}

void CPKCS11Proxy::EventThreadProc(std::shared_ptr<EventThread> state, CPKCS11Proxy* proxy) {
  static constexpr const char* kTag = "CPKCS11Proxy::P11DeviceEventThreadProc";
  std::unique_lock lock(state->lock);
  while (!state->stop) {
    lock.unlock();
    CK_SLOT_ID slot = kNoSlot;
    const CK_RV rv = proxy->Call(&CK_FUNCTION_LIST::C_WaitForSlotEvent, CK_FLAGS{CKF_DONT_BLOCK}, &slot, nullptr);
    lock.lock();
    if (state->stop) break;
    if (rv == CKR_OK && slot != kNoSlot) {
      KM_TRACE(kTag, "Slot ID:0x%lx has an event!", slot);
      proxy->OnDeviceEvent(slot);
      continue;
    }
    state->wake.wait_for(lock, kPollInterval, [&] { return state->stop; });
  }
  KM_TRACE(kTag, "End!");
}

}  // namespace tessmoor
