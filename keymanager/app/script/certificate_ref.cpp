// Certificate references and their handles.
#include "app/script/certificate_ref.h"

#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>

#include "devices/device_manager.h"

namespace tessmoor::script {

namespace {

// The handles issued: each names the reference it was issued for while
// that reference lives.
class HandleTable {
 public:
  uint32_t Add(const std::shared_ptr<CertificateRef>& ref) {
    std::lock_guard lock(mutex_);
    uint32_t handle = 0;
    while (handle == 0 || entries_.count(handle) != 0) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&handle), sizeof handle) != 1) handle = ++fallback_;
    }
    entries_.emplace(handle, ref);
    return handle;
  }
  void Remove(uint32_t handle) {
    std::lock_guard lock(mutex_);
    entries_.erase(handle);
  }
  std::shared_ptr<CertificateRef> Find(uint32_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::weak_ptr<CertificateRef>> entries_;
  uint32_t fallback_ = 0;
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

bool Lists(const std::vector<CertificatePtr>& list, const CertificatePtr& cert) {
  for (const CertificatePtr& c : list) {
    if (c == cert) return true;
  }
  return false;
}

}  // namespace

CertificateRef::CertificateRef(Key, CertificatePtr certificate, CertificateSource source, int32_t deviceIndex)
    : certificate_(std::move(certificate)), source_(source), deviceIndex_(deviceIndex) {}

CertificateRef::~CertificateRef() {
  if (handle_ != 0) Handles().Remove(handle_);
}

std::shared_ptr<CertificateRef> CertificateRef::Leased(CertificatePtr certificate, CertificateSource source,
                                                       int32_t deviceIndex, std::weak_ptr<const void> lease) {
  auto ref = std::make_shared<CertificateRef>(Key{}, std::move(certificate), source, deviceIndex);
  ref->lease_ = std::move(lease);
  ref->handle_ = Handles().Add(ref);
  return ref;
}

std::shared_ptr<CertificateRef> CertificateRef::OfToken(CertificatePtr certificate, int32_t deviceIndex,
                                                        std::weak_ptr<CDevice> device) {
  auto ref = std::make_shared<CertificateRef>(Key{}, std::move(certificate), CertificateSource::Token, deviceIndex);
  ref->device_ = std::move(device);
  ref->handle_ = Handles().Add(ref);
  return ref;
}

bool CertificateRef::Alive() const {
  if (!certificate_) return false;
  if (source_ != CertificateSource::Token) return !lease_.expired();
  const std::shared_ptr<CDevice> device = device_.lock();
  if (!device || device->IsReleased()) return false;
  // A removed token is no longer listed, though a holder may keep its device.
  CDeviceManager* manager = CDeviceManager::GetInstance();
  bool listed = false;
  for (uint32_t i = 0, n = manager->GetDeviceCount(); i < n && !listed; ++i) listed = manager->GetDevice(i) == device;
  if (!listed) return false;
  CertificateList list;
  return device->GetCertificates(0, &list) == KMR_SUCCESS && list && Lists(*list, certificate_);
}

std::shared_ptr<CertificateRef> FindCertificateHandle(uint32_t handle) {
  if (handle == 0) return nullptr;
  std::shared_ptr<CertificateRef> ref = Handles().Find(handle);
  return ref && ref->Alive() ? ref : nullptr;
}

}  // namespace tessmoor::script
