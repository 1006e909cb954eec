/*
 * Holds the parts every device-library proxy shares. The constructor caps the CSP name, Load
 * starts with the argument check, and the proxy can take a shared serial-number helper.
 */
#include "devices/device_proxy.h"

#include "devices/serial_helper.h"
#include "foundation/support/trace.h"

#include <cstring>

#include <utility>

namespace tessmoor {

CDeviceProxy::CDeviceProxy(std::string cspName) : m_cspName(std::move(cspName)) {
  if (m_cspName.size() > 255) m_cspName.resize(255);
}

KeyManagerResult CDeviceProxy::CheckLoadArguments(const char* tag, const char* libraryPath,
                                                  const SdkInitArgs* initArgs) {
  if (libraryPath == nullptr || libraryPath[0] == '\0') {
    KM_TRACE_ERROR(tag, "m_csDllName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (initArgs == nullptr) {
    KM_TRACE_ERROR(tag, "pInitArgs is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return KMR_SUCCESS;
}

void CDeviceProxy::TakeSerialHelper(const char* helperPath) {
  // The helper is taken only when the CSP name contains the marker and a non-empty path is given;
  // otherwise m_serialHelper stays null.
  if (m_cspName.find("HaiTai") == std::string::npos || helperPath == nullptr || helperPath[0] == '\0') return;
  m_helperPath = Bounded(helperPath, 259);
  m_serialHelper = CHaiTaiKeyApi::GetInstance(m_helperPath.c_str());
}

// `text` must not be null here, unlike the null-tolerant Bounded in device_sdk.cpp.
std::string CDeviceProxy::Bounded(const char* text, size_t room) {
  return std::string(text, strnlen(text, room));
}

}  // namespace tessmoor
