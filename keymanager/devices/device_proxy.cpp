#include "devices/device_proxy.h"

#include <utility>

namespace tessmoor {

CDeviceProxy::CDeviceProxy(std::string cspName) : m_cspName(std::move(cspName)) {
  if (m_cspName.size() > 255) m_cspName.resize(255);
}

}  // namespace tessmoor
