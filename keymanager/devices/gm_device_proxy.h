// CGMDeviceProxy: an SKF device library loaded at run time. It holds the
// library's entry points (every SKF call of the key manager goes through
// them), lists the library's tokens and runs the token event thread.
#ifndef TESSMOOR_DEVICES_GM_DEVICE_PROXY_H
#define TESSMOOR_DEVICES_GM_DEVICE_PROXY_H

#include "devices/device_proxy.h"
#include "devices/skf_entry_points.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tessmoor {

class CGMDeviceProxy : public CDeviceProxy {
 public:
  explicit CGMDeviceProxy(std::string cspName);
  ~CGMDeviceProxy() override;

  KeyManagerResult Load(const char* libraryPath, const char* helperPath,
                        const SdkInitArgs* initArgs) override;
  // Stops the event thread, finalises and frees the library, releases the
  // helper. A thread that does not end within 5 seconds is left running
  // with its library still mapped.
  KeyManagerResult Unload() override;
  KeyManagerResult GetDevices(std::vector<std::unique_ptr<CDeviceFake>>* devices) override;

  // Called by the event thread for every reported name.
  KeyManagerResult OnDeviceEvent(const std::string& deviceName, uint32_t eventType);

  // Calls one SKF function; one the library does not export answers
  // SAR_NOTSUPPORTYETERR without being called.
  template <class Fn, class... Args>
  ULONG Call(Fn SkfEntryPoints::*entry, Args&&... args) const {
    Fn fn = m_skf.*entry;
    if (fn == nullptr) return SAR_NOTSUPPORTYETERR;
    return fn(std::forward<Args>(args)...);
  }
  bool Has(auto SkfEntryPoints::*entry) const { return m_skf.*entry != nullptr; }
  bool IsLoaded() const { return m_module != nullptr; }

 private:
  struct EventThread;
  static void EventThreadProc(std::shared_ptr<EventThread> state, CGMDeviceProxy* proxy);
  void StopEventThread();

  SkfEntryPoints m_skf;
  std::shared_ptr<EventThread> m_event;  // null when no thread runs
};

}  // namespace tessmoor

#endif
