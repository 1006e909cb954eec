/*
 * Keeps a device side's certificate list under m_certLock and hands out copies of its shared
 * pointers. ReplaceCertificates reuses an earlier certificate object wherever a new certificate
 * has the same encoding, provider and container. It looks in both the current list and the
 * certificates that ClearCertificates left to their holders, so holders and new readers share one
 * object. CertificatesOf filters the list by key type and usage, and AppendCertificateOnce
 * deduplicates by serial number.
 */
#include "devices/device_fake.h"

#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/code_page.h"
#include "foundation/support/trace.h"

#include <array>

#include <cwctype>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessmoor {
namespace {

// Caps the CSP and device names at 255 bytes in the constructor.
std::string Truncated(std::string text, size_t room) {
  if (text.size() > room) text.resize(room);
  return text;
}

std::u16string SerialText(CX509Certificate& cert) {
  uint32_t length = 0;
  // The first call only asks for the length; a failure or a zero length gives an empty serial.
  // Trailing NUL units are dropped, so a counted terminator cannot make two equal serials differ.
  if (cert.get_SN(nullptr, &length) != KMR_SUCCESS || length == 0) return {};
  std::u16string text(length, u'\0');
  if (cert.get_SN(text.data(), &length) != KMR_SUCCESS) return {};
  text.resize(std::min<size_t>(length, text.size()));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// What tells one certificate of the token from another across reads: its
// encoding, provider and container; empty for one without an encoding.
std::string SameCertificateKey(CX509Certificate& cert) {
  // A certificate whose encoding cannot be read gets the empty key.
  uint32_t size = 0;
  if (cert.ToBuffer(nullptr, &size) != KMR_SUCCESS || size == 0) return {};
  std::string key(size, '\0');
  if (cert.ToBuffer(reinterpret_cast<uint8_t*>(key.data()), &size) != KMR_SUCCESS) return {};
  key.resize(size);
  // A NUL separator is added before each field even when reading that field fails. So a missing
  // provider with container X gives a different key from provider X with no container. Each UTF-16
  // unit is added low byte first: u'A' adds 0x41 and then 0x00.
  for (const bool provider : {true, false}) {
    std::array<char16_t, kMaxProviderName + 2> text{};
    uint32_t length = static_cast<uint32_t>(text.size() - 1);
    const KeyManagerResult res =
        provider ? cert.get_ProviderName(text.data(), &length) : cert.get_Container(text.data(), &length);
    key += '\0';
    if (res != KMR_SUCCESS) continue;
    for (size_t i = 0; i < std::min<size_t>(length, text.size()) && text[i] != u'\0'; ++i) {
      key += static_cast<char>(text[i] & 0xff);
      key += static_cast<char>(text[i] >> 8);
    }
  }
  return key;
}

}  // namespace

std::vector<CDeviceFake::ContainerCertificate> CDeviceFake::CertificatesOf(uint32_t keyType,
                                                                           uint32_t keyUsage) const {
  std::vector<ContainerCertificate> found;
  for (const CertificatePtr& cert : Certificates()) {
    uint32_t type = 0;
    uint32_t usage = 0;
    if (cert->get_KeyType(&type) != KMR_SUCCESS || type != keyType || cert->get_KeyUsage(&usage) != KMR_SUCCESS ||
        usage != keyUsage) {
      continue;
    }
    std::array<char16_t, 260> name{};
    uint32_t length = static_cast<uint32_t>(name.size() - 1);
    std::string container;
    // The 259-unit limit leaves room for a terminator. A failed read or a failed code-page
    // conversion leaves the container empty.
    if (cert->get_Container(name.data(), &length) == KMR_SUCCESS) {
      container = WideToCodePage(std::u16string(name.data()), CodePage::Ansi).value_or(std::string());
    }
    found.push_back({cert, std::move(container)});
  }
  return found;
}

bool CDeviceFake::AppendCertificateOnce(CertificatePtr cert, std::vector<CertificatePtr>& list) {
  const std::u16string serial = SerialText(*cert);
  // Two certificates without a readable serial both give empty text and so count as the same. In
  // that case the list is unchanged and false is returned.
  for (const CertificatePtr& listed : list) {
    if (SameIgnoringCase(serial, SerialText(*listed))) return false;
  }
  list.push_back(std::move(cert));
  return true;
}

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
    std::unordered_map<std::string, CertificatePtr> earlier;
    // Cleared certificates still held are entered first, and emplace keeps the first entry for a
    // key. So they win over a current-list certificate with the same key.
    for (const std::weak_ptr<CX509Certificate>& weak : m_cleared) {
      if (CertificatePtr cert = weak.lock()) earlier.emplace(SameCertificateKey(*cert), std::move(cert));
    }
    for (const CertificatePtr& cert : m_certificates) earlier.emplace(SameCertificateKey(*cert), cert);
    // Certificates without an encoding all share the empty key, so they are never reused.
    earlier.erase(std::string());
    for (CertificatePtr& cert : certificates) {
      const auto found = earlier.find(SameCertificateKey(*cert));
      if (found == earlier.end()) continue;
      cert = std::move(found->second);
      // Each earlier object is reused at most once, so two identical new certificates do not
      // become one object.
      earlier.erase(found);
    }
    m_cleared.clear();
    old = std::exchange(m_certificates, std::move(certificates));
  }
  // `old` drops the list's references outside the lock; holders keep theirs.
}

void CDeviceFake::ClearCertificates() {
  std::vector<CertificatePtr> old;
  {
    std::lock_guard lock(m_certLock);
    old = std::exchange(m_certificates, {});
    // Expired weak entries are pruned first, so m_cleared does not grow with certificates nobody
    // holds. The old list's references drop outside the lock when old goes out of scope.
    std::erase_if(m_cleared, [](const std::weak_ptr<CX509Certificate>& weak) { return weak.expired(); });
    for (const CertificatePtr& cert : old) m_cleared.push_back(cert);
  }
}

KeyManagerResult CDeviceFake::GetCertObj(uint32_t index, CertificatePtr* cert) {
  static constexpr const char* kTag = "CDeviceFake::GetCertObj";
  // A null output is refused before the lock is taken. The shared pointer is copied, so the
  // certificate outlives a later ClearCertificates or ReplaceCertificates.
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
