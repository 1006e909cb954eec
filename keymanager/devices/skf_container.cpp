/*
 * Wraps SKF container calls made through the device proxy and passes the SKF result codes through
 * untranslated. It lists an application's container names, holds one container open for a scope,
 * and reads that container's type, SM2 public key and certificate. The holder closes any handle it
 * already has before it opens or creates another.
 */
#include "devices/skf_container.h"

#include "devices/skf_key_records.h"

#include <array>
#include <cstring>
#include <utility>

namespace tessmoor {
namespace {

constexpr ULONG kContainerListSize = 1024;

}  // namespace

ULONG SkfContainerNames(const CGMDeviceProxy& proxy, HAPPLICATION application,
                        std::vector<std::string>* names) {
  names->clear();
  // Two zero bytes past the capacity end every walk inside the buffer.
  std::array<char, kContainerListSize + 2> list{};
  ULONG length = kContainerListSize;
  const ULONG rc = proxy.Call(&SkfEntryPoints::SKF_EnumContainer, application, list.data(), &length);
  if (rc != SAR_OK) return rc;
  // Clamps the reported length to the capacity: a reported 2000 still walks only 1024 bytes.
  const size_t end = std::min<size_t>(length, kContainerListSize);
  // Names are zero-terminated one after another, and a length of 2 or less means an empty list.
  // For "A\0BC\0\0", pos 0 gives "A", pos 2 gives "BC", and at pos 5 the zero byte ends the walk.
  for (size_t pos = 0; length > 2 && pos < end && list[pos] != '\0';) {
    const size_t n = strnlen(list.data() + pos, end - pos);
    names->emplace_back(list.data() + pos, n);
    pos += n + 1;
  }
  return SAR_OK;
}

ULONG SkfContainer::Open(HAPPLICATION application, const std::string& name) {
  Close();
  std::string text = name;
  const ULONG rc = m_proxy.Call(&SkfEntryPoints::SKF_OpenContainer, application, text.data(), &m_handle);
  // Nulling the handle on failure keeps Close and the destructor from closing a handle that was
  // never opened.
  if (rc != SAR_OK) m_handle = nullptr;
  return rc;
}

ULONG SkfContainer::Create(HAPPLICATION application, const std::string& name) {
  Close();
  // A mutable copy, because the SKF call takes a non-const character pointer.
  std::string text = name;
  const ULONG rc =
      m_proxy.Call(&SkfEntryPoints::SKF_CreateContainer, application, text.data(), &m_handle);
  if (rc != SAR_OK) m_handle = nullptr;
  return rc;
}

void SkfContainer::Close() {
  if (m_handle != nullptr) m_proxy.Call(&SkfEntryPoints::SKF_CloseContainer, m_handle);
  m_handle = nullptr;
}

// Nulling the held handle means the destructor's Close skips it.
HCONTAINER SkfContainer::Release() { return std::exchange(m_handle, nullptr); }

ULONG SkfContainer::Type(ULONG* type) const {
  *type = 0;
  return m_proxy.Call(&SkfEntryPoints::SKF_GetContainerType, m_handle, type);
}

ULONG SkfContainer::Sm2PublicKey(bool signing, ECCPUBLICKEYBLOB* key) const {
  *key = ECCPUBLICKEYBLOB{};
  ULONG length = sizeof *key;
  const ULONG rc = m_proxy.Call(&SkfEntryPoints::SKF_ExportPublicKey, m_handle, BOOL{signing},
                                reinterpret_cast<BYTE*>(key), &length);
  if (rc != SAR_OK) return rc;
  return length == sizeof *key ? SAR_OK : SAR_FAIL;
}

ULONG SkfContainer::CertificateLength(bool signing, ULONG* length) const {
  *length = 0;
  return m_proxy.Call(&SkfEntryPoints::SKF_ExportCertificate, m_handle, BOOL{signing}, nullptr,
                      length);
}

uint32_t SkfContainer::Certificate(bool signing, std::vector<uint8_t>* der) const {
  return ExportContainerCertificate(m_proxy, m_handle, signing, *der);
}

bool SameSm2Key(const Sm2PublicKeyPart& certificateKey, const ECCPUBLICKEYBLOB& containerKey) {
  // Only the X and Y byte arrays are compared, each over the size of the certificate-side array.
  return std::memcmp(certificateKey.x, containerKey.XCoordinate, sizeof certificateKey.x) == 0 &&
         std::memcmp(certificateKey.y, containerKey.YCoordinate, sizeof certificateKey.y) == 0;
}

}  // namespace tessmoor
