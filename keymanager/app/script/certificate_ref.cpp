// Certificate references and their handles.
#include "app/script/certificate_ref.h"

#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "devices/device_manager.h"

namespace tessmoor::script {

namespace {

// The handles issued: each names the reference it was issued for, for the
// session that made it, while that reference lives and the session lasts.
class HandleTable : public std::enable_shared_from_this<HandleTable> {
 public:
  // Draws random non-zero handles until one is not in the table; if RAND_bytes fails, a counter
  // takes over, still skipping zero and handles in use. The first handle a session gets registers
  // a SessionEnd with the session keeper, so the end of that session erases all of its handles.
  uint32_t Add(PageSession session, const std::shared_ptr<CertificateRef>& ref) {
    uint32_t handle = 0;
    bool firstOfSession = false;
    {
      std::lock_guard lock(mutex_);
      while (handle == 0 || entries_.count(handle) != 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&handle), sizeof handle) != 1) handle = ++fallback_;
      }
      entries_.emplace(handle, Entry{session, ref});
      firstOfSession = sessions_.insert(session).second;
    }
    // The session's end drops its handles (kept outside the lock, since the
    // session keeper has a lock of its own).
    if (firstOfSession) KeepForSession(session, std::make_shared<SessionEnd>(shared_from_this(), session));
    return handle;
  }
  void Remove(uint32_t handle) {
    std::lock_guard lock(mutex_);
    entries_.erase(handle);
  }
  // Fails for an unknown handle and for one made by another session. A dead reference yields null
  // through the weak pointer without its entry being erased; staleness is left to the caller,
  // through Alive.
  std::shared_ptr<CertificateRef> Find(PageSession session, uint32_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.session != session) return nullptr;
    return it->second.ref.lock();
  }

 private:
  struct Entry {
    PageSession session = 0;
    // Weak, so the table never keeps a reference alive; the reference's destructor erases its own
    // entry.
    std::weak_ptr<CertificateRef> ref;
  };
  // Kept for a session: its end drops the session's handles.
  class SessionEnd {
   public:
    SessionEnd(std::shared_ptr<HandleTable> table, PageSession session)
        : table_(std::move(table)), session_(session) {}
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;
    ~SessionEnd() { table_->DropSession(session_); }

   private:
    std::shared_ptr<HandleTable> table_;  // the table outlives what the sessions keep
    PageSession session_;
  };

  // Runs from SessionEnd's destructor. Erasing the session from sessions_ lets a later Add for the
  // same session value register a new SessionEnd.
  void DropSession(PageSession session) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [session](const auto& e) { return e.second.session == session; });
    sessions_.erase(session);
  }

  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::unordered_set<PageSession> sessions_;  // the sessions whose end is watched
  uint32_t fallback_ = 0;
};

HandleTable& Handles() {
  // Held by a shared_ptr because Add calls shared_from_this, which needs one; each SessionEnd then
  // co-owns the table.
  static const std::shared_ptr<HandleTable> table = std::make_shared<HandleTable>();
  return *table;
}

// Compares pointers, not certificate contents: a list read again with new but equal certificate
// objects does not count as holding it.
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

std::shared_ptr<CertificateRef> CertificateRef::Leased(PageSession session, CertificatePtr certificate, CertificateSource source,
                                                       int32_t deviceIndex, std::weak_ptr<const void> lease) {
  // make_shared can reach the constructor because only CertificateRef can make a Key; no other
  // code can create a reference.
  auto ref = std::make_shared<CertificateRef>(Key{}, std::move(certificate), source, deviceIndex);
  ref->lease_ = std::move(lease);
  ref->handle_ = Handles().Add(session, ref);
  return ref;
}

std::shared_ptr<CertificateRef> CertificateRef::OfToken(PageSession session, CertificatePtr certificate, int32_t deviceIndex,
                                                        std::weak_ptr<CDevice> device) {
  auto ref = std::make_shared<CertificateRef>(Key{}, std::move(certificate), CertificateSource::Token, deviceIndex);
  ref->device_ = std::move(device);
  ref->handle_ = Handles().Add(session, ref);
  return ref;
}

bool CertificateRef::Alive() const {
  if (!certificate_) return false;
  // Loaded and store certificates stay alive while their owner keeps the lease object; a token
  // certificate depends on its device instead.
  if (source_ != CertificateSource::Token) return !lease_.expired();
  const std::shared_ptr<CDevice> device = device_.lock();
  if (!device || device->IsReleased()) return false;
  // A removed token is no longer listed, though a holder may keep its device.
  if (ListedDeviceIndex(device) < 0) return false;
  CertificateList list;
  // Reads the device's certificate list on every check, so a removed certificate or a list read
  // again makes the reference stale; a failing read counts as stale too.
  return device->GetCertificates(0, &list) == KMR_SUCCESS && list && Lists(*list, certificate_);
}

std::shared_ptr<CertificateRef> FindCertificateHandle(PageSession session, uint32_t handle) {
  if (handle == 0) return nullptr;
  std::shared_ptr<CertificateRef> ref = Handles().Find(session, handle);
  return ref && ref->Alive() ? ref : nullptr;
}

int32_t ListedDeviceIndex(const std::shared_ptr<CDevice>& device) {
  CDeviceManager* manager = CDeviceManager::GetInstance();
  if (manager == nullptr || !device) return -1;
  // Compares device pointers, so the result is the device's current place, which can differ from
  // the deviceIndex recorded when the reference was made.
  for (uint32_t i = 0, n = manager->GetDeviceCount(); i < n; ++i) {
    if (manager->GetDevice(i) == device) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace tessmoor::script
