// CPKCS11Proxy: a PKCS#11 library loaded at run time. It holds the
// library's function list (every PKCS#11 call of the key manager goes
// through its wrappers), lists the slots that hold a token and polls the
// library for slot events.
#ifndef TESSMOOR_DEVICES_PKCS11_PROXY_H
#define TESSMOOR_DEVICES_PKCS11_PROXY_H

#include "devices/device_proxy.h"
#include "pkcs11/pkcs11.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace tessmoor {

class CPKCS11Proxy : public CDeviceProxy {
 public:
  // How long the event thread sleeps between two questions for an event.
  static constexpr std::chrono::milliseconds kPollInterval{500};

  explicit CPKCS11Proxy(std::string cspName);
  ~CPKCS11Proxy() override;

  KeyManagerResult Load(const char* libraryPath, const char* helperPath,
                        const SdkInitArgs* initArgs) override;
  // Stops the event thread, finalises the library when this binding
  // initialised it, frees it and releases the helper. Always 0.
  KeyManagerResult Unload() override;
  KeyManagerResult GetDevices(std::vector<std::unique_ptr<CDeviceFake>>* devices) override;

  // Called by the event thread for a slot that reported an event.
  KeyManagerResult OnDeviceEvent(CK_SLOT_ID slotId);

  // Calls one function of the library's list with the arguments as given
  // and returns its result unchanged; without a list or that entry the
  // answer is CKR_FUNCTION_FAILED and nothing is called.
  template <class Fn, class... Args>
  CK_RV Call(Fn CK_FUNCTION_LIST::*entry, Args&&... args) const {
    if (m_pFunctionList == nullptr) return CKR_FUNCTION_FAILED;
    Fn fn = m_pFunctionList->*entry;
    if (fn == nullptr) return CKR_FUNCTION_FAILED;
    return fn(std::forward<Args>(args)...);
  }

  // The device's session: serial and read-write, no callback.
  CK_RV OpenSession(CK_SLOT_ID slotId, CK_SESSION_HANDLE* session) const {
    return Call(&CK_FUNCTION_LIST::C_OpenSession, slotId, CK_FLAGS{CKF_SERIAL_SESSION | CKF_RW_SESSION},
                nullptr, nullptr, session);
  }

  bool IsLoaded() const { return m_module != nullptr; }
  const CK_FUNCTION_LIST* FunctionList() const { return m_pFunctionList; }
  // Whether this binding's own C_Initialize made the library ready (and so
  // it finalises it at unload).
  bool InitialisedByUs() const { return m_initialisedByUs; }

 private:
  struct EventThread;
  static void EventThreadProc(std::shared_ptr<EventThread> state, CPKCS11Proxy* proxy);
  void StopEventThread();
  void FreeLibrary();

  CK_FUNCTION_LIST* m_pFunctionList = nullptr;
  std::shared_ptr<EventThread> m_event;  // null when no thread runs
  bool m_initialisedByUs = false;
};

}  // namespace tessmoor

#endif
