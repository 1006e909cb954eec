#include "devices/device_fake.h"

#include "foundation/support/trace.h"

#include <utility>

namespace tessmoor {
namespace {

std::string Truncated(std::string text, size_t room) {
  if (text.size() > room) text.resize(room);
  return text;
}

}  // namespace

CDeviceFake::CDeviceFake(CDeviceProxy* proxy, std::string cspName, std::string deviceName,
                         uint32_t slotId)
    : m_cspName(Truncated(std::move(cspName), 255)),
      m_deviceName(Truncated(std::move(deviceName), 255)),
      m_slotId(slotId),
      m_proxy(proxy) {}

std::vector<CertificatePtr> CDeviceFake::Certificates() const {
  std::lock_guard lock(m_certLock);
  return m_certificates;
}

void CDeviceFake::ReplaceCertificates(std::vector<CertificatePtr> certificates) {
  std::vector<CertificatePtr> old;
  {
    std::lock_guard lock(m_certLock);
    old = std::exchange(m_certificates, std::move(certificates));
  }
  // `old` drops the list's references outside the lock; holders keep theirs.
}

KeyManagerResult CDeviceFake::GetCertObj(uint32_t index, CertificatePtr* cert) {
  static constexpr const char* kTag = "CDeviceFake::GetCertObj";
  if (cert == nullptr) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_certLock);
  if (index >= m_certificates.size()) {
    KM_TRACE_ERROR(kTag, "ulIndex is wrong! ulIndex=0x%x", index);
    return KMR_BAD_ARGUMENT;
  }
  *cert = m_certificates[index];
  return KMR_SUCCESS;
}

}  // namespace tessmoor
