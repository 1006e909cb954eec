// VELKCertificateEnum's members.
#include "app/script/velk_certificate_enum.h"

#include <memory>
#include <string>
#include <vector>

#include "app/script/certificate_calls.h"
#include "app/script/certificate_ref.h"
#include "devices/device_description.h"
#include "devices/device_manager.h"
#include "foundation/certificate/certificate_store.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// Bits of EnumCert's flags: token certificates, store certificates, or both. Only the low byte of
// the flags is read.
constexpr uint32_t kTokenCertificates = 0x1;
constexpr uint32_t kStoreCertificates = 0x2;
constexpr uint32_t kAllCertificates = kTokenCertificates | kStoreCertificates;  // VELK_CERT_STORE_ALL
// A key index of this value takes every token; any other value takes only the token at that index.
constexpr uint32_t kAllTokens = 0xFFFFFFFF;

// A zero alg or usage means no filter on that field. Otherwise the value must match exactly, so a
// key usage of 0x3 fails a usage filter of 0x1. A failed read excludes the certificate.
bool Passes(CX509Certificate& cert, uint32_t alg, uint32_t usage) {
  uint32_t type = 0;
  uint32_t keyUsage = 0;  // a certificate without key usage has none
  if (alg != 0 && (cert.get_KeyType(&type) != KMR_SUCCESS || type != alg)) return false;
  if (usage != 0 && (cert.get_KeyUsage(&keyUsage) != KMR_SUCCESS || keyUsage != usage)) return false;
  return true;
}

class CVELKCertificateEnum {
 public:
  explicit CVELKCertificateEnum(PageSession session) : session_(session) {}

  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& frame) {
    const std::string tag = "CVELKCertificateEnum::" + std::string(member.name);
    KM_TRACE_BEGIN(tag.c_str());
    KeyManagerResult res = KMR_NOT_SUPPORTED;
    switch (member.dispid) {
      case 1:
        res = EnumCert(tag.c_str(), frame.UInt32(0), frame.UInt32(1), frame.UInt32(2), frame.UInt32(3));
        break;
      case 2:
        *frame.Slot<ULONG>(0) = static_cast<ULONG>(items_.size());
        res = KMR_SUCCESS;
        break;
      case 3:
        res = GetItem(tag.c_str(), frame.UInt32(0), frame.Object(1));
        break;
      default:
        break;
    }
    if (res == KMR_SUCCESS) KM_TRACE_END(tag.c_str());
    return static_cast<HRESULT>(res);
  }

 private:
  KeyManagerResult EnumCert(const char* tag, uint32_t flags, uint32_t keyIndex, uint32_t alg, uint32_t usage) {
    // Only the low byte counts, so flags of 0x100 become 0 and enumerate both kinds.
    flags &= 0xFF;
    if (flags == 0) {
      KM_TRACE(tag, "ulFlags is 0, auto set it to VELK_CERT_STORE_ALL!");
      flags = kAllCertificates;
    }
    // The collection is emptied before enumerating, so a failure never leaves earlier items
    // behind.
    Clear();
    KeyManagerResult res = KMR_SUCCESS;
    if (flags & kTokenCertificates) res = EnumKeyCerts(tag, keyIndex, alg, usage);
    // When both kinds are asked for, the store enumeration's result is the one returned.
    if (flags & kStoreCertificates) res = EnumPfxCerts(tag, alg, usage);
    return res;
  }

  // The store certificates of the last enumeration go stale with their lease.
  void Clear() {
    items_.clear();
    lease_ = std::make_shared<int>(0);
  }

  KeyManagerResult EnumKeyCerts(const char* tag, uint32_t keyIndex, uint32_t alg, uint32_t usage) {
    CDeviceManager* manager = CDeviceManager::GetInstance();
    if (manager == nullptr) {
      KM_TRACE_ERROR(tag, "CDeviceManager::GetInstance() failed!");
      return KMR_MISSING_STATE;
    }
    if (const KeyManagerResult res = manager->EnumDevices(kKeyManagerRegistryPath, 0); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "EnumDevices() failed! res = 0x%x", res);
      return res;
    }
    // A token whose list can't be read is skipped and the loop goes on with the next token; the
    // device count is read on each pass.
    for (uint32_t i = 0; i < manager->GetDeviceCount(); ++i) {
      if (keyIndex != kAllTokens && i != keyIndex) continue;
      std::shared_ptr<CDevice> device = manager->GetDevice(i);
      if (!device) continue;
      // One snapshot of the token's list: a re-read meanwhile leaves it whole.
      CertificateList list;
      if (const KeyManagerResult res = device->GetCertificates(0, &list); res != KMR_SUCCESS || !list) {
        KM_TRACE_ERROR(tag, "GetCertificates() failed! index = %u, res = 0x%x", i, res);
        continue;
      }
      for (const CertificatePtr& cert : *list) {
        if (cert && Passes(*cert, alg, usage)) {
          // Token certificates stay shared with their device and carry the token's index and
          // device.
          items_.push_back(CertificateRef::OfToken(session_, cert, static_cast<int32_t>(i), device));
        }
      }
    }
    return KMR_SUCCESS;
  }

  KeyManagerResult EnumPfxCerts(const char* tag, uint32_t alg, uint32_t usage) {
    CCertificateStore store;
    if (const KeyManagerResult res = store.Open(CERT_STORE_KIND_READ_ONLY, kPersonalStore); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "certStore() failed! res = 0x%x", res);
      return res;
    }
    std::vector<std::unique_ptr<CX509Certificate>> found;
    if (const KeyManagerResult res = store.GetCertificateList(alg, usage, u"VELK", u"Microsoft", found);
        res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "GetCertificateList() failed! res = 0x%x", res);
      return res;
    }
    for (std::unique_ptr<CX509Certificate>& cert : found) {
      // Each store certificate moves from the found list into shared ownership tied to the current
      // lease, with source Store and index -1.
      items_.push_back(CertificateRef::Leased(session_, CertificatePtr(std::move(cert)), CertificateSource::Store, -1, lease_));
    }
    store.Close();
    return KMR_SUCCESS;
  }

  KeyManagerResult GetItem(const char* tag, uint32_t index, IDispatch* target) const {
    if (target == nullptr) {
      KM_TRACE_ERROR(tag, "pICertificate is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (index >= items_.size()) {
      KM_TRACE_ERROR(tag, "ulIndex is wrong!");
      return KMR_BAD_ARGUMENT;
    }
    // Binds the caller's certificate object to the chosen item through the item's handle; valid
    // indexes run from 0 to the count minus 1.
    BindCertificateObject(target, items_[index]->handle(), tag);
    return KMR_SUCCESS;
  }

  std::vector<std::shared_ptr<CertificateRef>> items_;
  // Starts with a lease so the store certificates of the first enumeration have one.
  std::shared_ptr<const void> lease_ = std::make_shared<int>(0);
  PageSession session_;  // the page session the collection's handles belong to
};

}  // namespace

velk::MemberCall CertificateEnumBehaviour(PageSession session) {
  auto object = std::make_shared<CVELKCertificateEnum>(session);
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
