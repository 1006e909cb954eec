// CDeviceProxy: one loaded device library (SKF or PKCS#11), which lists its
// tokens as device objects and reports their insertion and removal.
#ifndef TESSMOOR_DEVICES_DEVICE_PROXY_H
#define TESSMOOR_DEVICES_DEVICE_PROXY_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessmoor {

class CDeviceFake;
class CHaiTaiKeyApi;

// Called on the proxy's event thread with a new device object, the event
// type and the registered argument; it takes ownership of the device.
using DeviceEventCallback = void (*)(std::unique_ptr<CDeviceFake> device, uint32_t eventType,
                                     void* argument);

struct SdkInitArgs {
  uint32_t startEventThread = 0;  // non-zero: run the library's event thread
  DeviceEventCallback callback = nullptr;
  void* callbackArgument = nullptr;
};

class CDeviceProxy {
 public:
  explicit CDeviceProxy(std::string cspName);
  CDeviceProxy(const CDeviceProxy&) = delete;
  CDeviceProxy& operator=(const CDeviceProxy&) = delete;
  // Releases nothing by itself: the owner calls Unload first.
  virtual ~CDeviceProxy() = default;

  virtual KeyManagerResult Load(const char* libraryPath, const char* helperPath,
                                const SdkInitArgs* initArgs) = 0;
  virtual KeyManagerResult Unload() = 0;
  // Appends one new, unconnected device object per listed token.
  virtual KeyManagerResult GetDevices(std::vector<std::unique_ptr<CDeviceFake>>* devices) = 0;
  virtual const std::string& GetDllName() const { return m_libraryPath; }

  const std::string& CspName() const { return m_cspName; }
  // The shared serial-number helper, or null.
  CHaiTaiKeyApi* SerialHelper() const { return m_serialHelper; }

 protected:
  // The checks every Load starts with: a library path and an argument
  // record are required (0x81000004, logged under `tag`).
  static KeyManagerResult CheckLoadArguments(const char* tag, const char* libraryPath,
                                             const SdkInitArgs* initArgs);
  // Takes the shared serial-number helper for `helperPath` when the CSP name
  // asks for it (it holds "HaiTai") and a path is given.
  void TakeSerialHelper(const char* helperPath);
  // At most `room` characters of `text`.
  static std::string Bounded(const char* text, size_t room);

  std::string m_libraryPath;  // at most 259 characters
  std::string m_helperPath;   // at most 259 characters
  std::string m_cspName;      // at most 255 characters
  void* m_module = nullptr;
  void* m_callbackArgument = nullptr;
  DeviceEventCallback m_callback = nullptr;
  CHaiTaiKeyApi* m_serialHelper = nullptr;  // shared; released through its count
};

}  // namespace tessmoor

#endif
