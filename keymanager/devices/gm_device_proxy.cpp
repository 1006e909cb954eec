/*
 * Loads an SKF device library at run time, binds its entry points, lists its tokens and, when
 * asked, runs a thread that waits for token insert and remove events. Load binds the functions
 * into m_skf and may start the thread; GetDevices and every Call go through m_skf, and Unload
 * stops the thread before freeing the library. The proxy and its thread share one EventThread
 * record through a shared pointer. The thread delivers names to OnDeviceEvent only while holding
 * that record's lock with stop clear, and StopEventThread sets stop under the same lock, so no
 * event is delivered after it returns.
 */
#include "devices/gm_device_proxy.h"

#include "devices/gm_device.h"
#include "devices/serial_helper.h"
#include "devices/skf_error.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tessmoor {
namespace {

// Bytes offered to SKF_EnumDev for the list of device names.
constexpr uint32_t kEnumBufferSize = 1024;
// Bytes offered to SKF_WaitForDevEvent for the names of one event.
constexpr uint32_t kEventNameSize = 256;
// Total time StopEventThread waits for the thread before leaving it running.
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

// Shared by the binding and its thread, so that a thread left behind by
// Unload never reaches a binding that is gone: it delivers events only
// under `lock` while `stop` is clear.
struct CGMDeviceProxy::EventThread {
  std::mutex lock;
  std::condition_variable ended;
  // Set by StopEventThread under lock; the thread checks it each time its wait returns.
  bool stop = false;
  // Set by the thread under lock as its last step, then signalled through ended.
  bool done = false;
  // A copy of the wait entry point, so the thread never reads m_skf, which Unload clears.
  decltype(&::SKF_WaitForDevEvent) wait = nullptr;
  // Joined by StopEventThread when the thread ends in time, detached otherwise.
  std::thread thread;
};

CGMDeviceProxy::CGMDeviceProxy(std::string cspName) : CDeviceProxy(std::move(cspName)) {}

CGMDeviceProxy::~CGMDeviceProxy() { Unload(); }

KeyManagerResult CGMDeviceProxy::Load(const char* libraryPath, const char* helperPath,
                                      const SdkInitArgs* initArgs) {
  static constexpr const char* kTag = "CGMDeviceProxy::Load";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckLoadArguments(kTag, libraryPath, initArgs); result != KMR_SUCCESS) {
    return result;
  }
  // Loading an already loaded proxy first stops its thread and frees the old library.
  if (IsLoaded()) Unload();
  m_libraryPath = Bounded(libraryPath, 259);

  KM_TRACE(kTag, "DLl file name:%s", m_libraryPath.c_str());
  m_module = velk_library_load(m_libraryPath.c_str());
  if (m_module == nullptr) {
    const uint32_t error = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "LoadLibraryA() failed! ulRes=0x%x", error);
    // A failed load that leaves no system error code still reports KMR_FAILED.
    return error != 0 ? error : KMR_FAILED;
  }

#define TESSMOOR_SKF_BIND(name) \
  m_skf.name = reinterpret_cast<decltype(&::name)>(velk_library_symbol(m_module, #name));
  // Each listed entry point is looked up by its own name; one the library does not export stays
  // null, and Call then answers SAR_NOTSUPPORTYETERR for it.
  TESSMOOR_SKF_ENTRY_POINTS(TESSMOOR_SKF_BIND)
#undef TESSMOOR_SKF_BIND
  if (m_skf.SKF_GetContainerType == nullptr) {
    m_skf.SKF_GetContainerType = reinterpret_cast<decltype(&::SKF_GetContainerType)>(
        velk_library_symbol(m_module, kSkfContainerTypeFallback));
  }

  TakeSerialHelper(helperPath);

  if (initArgs->startEventThread != 0) {
    // Callback and argument are stored before the thread starts, since the thread may deliver an
    // event at once.
    m_callback = initArgs->callback;
    m_callbackArgument = initArgs->callbackArgument;
    auto state = std::make_shared<EventThread>();
    state->wait = m_skf.SKF_WaitForDevEvent;
    // The thread holds its own reference to the state, so the record outlives the proxy if the
    // thread is later detached.
    state->thread = std::thread(EventThreadProc, state, this);
    m_event = std::move(state);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

void CGMDeviceProxy::StopEventThread() {
  static constexpr const char* kTag = "CGMDeviceProxy::StopEventThread";
  // Taking m_event out first makes a second call, such as the destructor's Unload after an
  // explicit one, return at once.
  std::shared_ptr<EventThread> state = std::exchange(m_event, nullptr);
  if (!state) return;
  std::unique_lock lock(state->lock);
  state->stop = true;
  // A cancel issued before the thread is back in its wait would be lost, so
  // it is repeated each second until the thread ends or time is up.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!state->done && std::chrono::steady_clock::now() < deadline) {
    if (m_skf.SKF_CancelWaitForDevEvent != nullptr) {
      // The lock is dropped around the library call, so the cancel is never made while holding the
      // lock the thread needs once its wait returns.
      lock.unlock();
      m_skf.SKF_CancelWaitForDevEvent();
      lock.lock();
    }
    // Each round waits at most 1 s; a thread that stays in its wait gets about five cancels before
    // the 5 s deadline.
    state->ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::seconds(1)),
                            [&] { return state->done; });
  }
  const bool ended = state->done;
  lock.unlock();
  if (ended) {
    state->thread.join();
    return;
  }
  // The thread is still inside the library's wait: leave it, and the
  // library under it, in place.
  KM_TRACE_ERROR(kTag, "The event thread did not end; the library stays loaded!");
  state->thread.detach();
  // Clearing m_module keeps Unload from freeing the library under the detached thread.
  m_module = nullptr;
}

KeyManagerResult CGMDeviceProxy::Unload() {
  // The thread is stopped first because it still calls into the library through its wait pointer.
  StopEventThread();
  if (m_module != nullptr) velk_library_free(m_module);
  m_module = nullptr;
  // With the entry points reset, every later Call answers SAR_NOTSUPPORTYETERR until a new Load.
  m_skf = SkfEntryPoints{};
  if (m_serialHelper != nullptr) m_serialHelper->Release();
  m_serialHelper = nullptr;
  m_callback = nullptr;
  m_callbackArgument = nullptr;
  return KMR_SUCCESS;
}

KeyManagerResult CGMDeviceProxy::GetDevices(std::vector<std::unique_ptr<CDeviceFake>>* devices) {
  static constexpr const char* kTag = "CGMDeviceProxy::GetDevices";
  KM_TRACE_BEGIN(kTag);
  if (devices == nullptr) return KMR_BAD_ARGUMENT;
  if (!IsLoaded()) return KMR_MISSING_STATE;
  // Two zero bytes past the capacity end every walk inside the buffer.
  std::array<char, kEnumBufferSize + 2> names{};
  ULONG length = kEnumBufferSize;
  const ULONG rc = Call(&SkfEntryPoints::SKF_EnumDev, TRUE, names.data(), &length);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EnumDev() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  // The walk is bounded by the length the library reports, and never goes past the 1024 bytes
  // offered.
  const size_t end = std::min<size_t>(length, kEnumBufferSize);
  size_t pos = 0;
  // Names are zero-terminated and the list ends at two zeros; a reported length of 2 or less means
  // no devices. Example: "A\0BC\0\0" with length 6 gives "A" at 0 and "BC" at 2, then stops at 5.
  // Devices are appended to what *devices already holds.
  while (length > 2 && pos < end) {
    if (names[pos] == '\0') {
      if (names[pos + 1] == '\0') break;
      ++pos;
      continue;
    }
    const size_t n = strnlen(names.data() + pos, end - pos);
    std::string name(names.data() + pos, n);
    KM_TRACE(kTag, "Add Key:%s", name.c_str());
    devices->push_back(std::make_unique<CGMDevice>(this, std::move(name), m_cspName));
    pos += n + 1;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDeviceProxy::OnDeviceEvent(const std::string& deviceName, uint32_t eventType) {
  static constexpr const char* kTag = "CGMDeviceProxy::OnDeviceEvent";
  // Without a callback, events are dropped.
  if (m_callback == nullptr) return KMR_SUCCESS;
  std::unique_ptr<CDeviceFake> device = std::make_unique<CGMDevice>(this, deviceName, m_cspName);
  if (eventType == DEVICE_EVENT_INSERTED) {
    // An inserted token is connected before it is handed on; if that fails the event is dropped
    // and success is still returned. Remove events pass on unconnected.
    const KeyManagerResult rc = device->Connect();
    if (rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pEventDev->Connect() failed! ulRes = 0x%x", rc);
      return KMR_SUCCESS;
    }
  }
  // The callback takes ownership of the device.
  m_callback(std::move(device), eventType, m_callbackArgument);
  return KMR_SUCCESS;
}

void CGMDeviceProxy::EventThreadProc(std::shared_ptr<EventThread> state, CGMDeviceProxy* proxy) {
  static constexpr const char* kTag = "CGMDeviceProxy::GMDeviceEventThreadProc";
  // One byte past the length offered keeps every name terminated.
  std::array<char, kEventNameSize + 1> names{};
  for (;;) {
    // Each round clears the buffer, so names from an earlier event never trail a shorter list.
    names.fill('\0');
    ULONG length = kEventNameSize;
    ULONG event = 0;
    // A missing wait entry point ends the thread on its first round.
    const ULONG rc = state->wait != nullptr ? state->wait(names.data(), &length, &event)
                                            : SAR_NOTSUPPORTYETERR;
    // The lock is taken as soon as the wait returns and is held while events are delivered, so
    // StopEventThread, which sets stop under it, waits for a delivery already in progress.
    std::lock_guard lock(state->lock);
    if (rc != SAR_OK || state->stop) break;
    // Empty name lists and event types other than insert and remove are skipped.
    if (names[0] == '\0' || (event != DEVICE_EVENT_INSERTED && event != DEVICE_EVENT_REMOVED)) {
      continue;
    }
    // One event may carry several zero-terminated names; the walk stops at an empty name or at the
    // end of the 256 bytes.
    for (size_t pos = 0; pos < kEventNameSize && names[pos] != '\0';) {
      const size_t n = strnlen(names.data() + pos, kEventNameSize - pos);
      std::string name(names.data() + pos, n);
      KM_TRACE(kTag, "Key %s has an event! ulEventType=0x%x", name.c_str(), event);
      proxy->OnDeviceEvent(name, event);
      pos += n + 1;
    }
  }
  KM_TRACE(kTag, "End!");
  // done is set and signalled under the lock, so StopEventThread's predicate wait cannot miss it.
  std::lock_guard lock(state->lock);
  state->done = true;
  state->ended.notify_all();
}

}  // namespace tessmoor
