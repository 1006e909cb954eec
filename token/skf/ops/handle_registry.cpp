#include "handle_registry.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace pemberx {
namespace {

class Registry {
 public:
  bool Insert(const void* record, HandleKind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      return kinds_.emplace(record, kind).second;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Finds and removes in one step, so a record is freed only once.
  std::optional<HandleKind> Take(const void* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = kinds_.find(record);
    if (it == kinds_.end()) return std::nullopt;
    HandleKind kind = it->second;
    kinds_.erase(it);
    return kind;
  }
  std::optional<HandleKind> Find(const void* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = kinds_.find(record);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const void*, HandleKind> kinds_;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

template <typename Record>
void Delete(void* record) {
  std::unique_ptr<Record> owned(static_cast<Record*>(record));
}

template <typename Record>
KivDevice* DeviceField(void* record) {
  return static_cast<Record*>(record)->pDev;
}

}  // namespace

std::optional<HandleKind> FindHandleKind(const void* handle) {
  if (handle == nullptr) return std::nullopt;
  return TheRegistry().Find(handle);
}

template <typename Record>
HandleOwner<Record> NewHandle() {
  HandleOwner<Record> owner;
  std::unique_ptr<Record> record(new (std::nothrow) Record{});
  if (!record || !TheRegistry().Insert(record.get(), KindOf<Record>::value)) return owner;
  owner.reset(record.release());
  return owner;
}

template HandleOwner<KivDevice> NewHandle<KivDevice>();
template HandleOwner<KivApplication> NewHandle<KivApplication>();
template HandleOwner<KivContainer> NewHandle<KivContainer>();
template HandleOwner<KivSessionKey> NewHandle<KivSessionKey>();
template HandleOwner<KivMac> NewHandle<KivMac>();
template HandleOwner<KivHash> NewHandle<KivHash>();
template HandleOwner<KivAgreement> NewHandle<KivAgreement>();

KivDevice* DeviceOfHandle(void* record, HandleKind kind) {
  KivDevice* device = nullptr;
  switch (kind) {
    case HandleKind::device: device = static_cast<KivDevice*>(record); break;
    case HandleKind::application: device = DeviceField<KivApplication>(record); break;
    case HandleKind::container: device = DeviceField<KivContainer>(record); break;
    case HandleKind::sessionKey: device = DeviceField<KivSessionKey>(record); break;
    case HandleKind::mac: device = DeviceField<KivMac>(record); break;
    case HandleKind::hash: device = DeviceField<KivHash>(record); break;
    case HandleKind::agreement: device = DeviceField<KivAgreement>(record); break;
  }
  return FindHandle<KivDevice>(device);
}

velk_mutex* DeviceMutex(const KivDevice& device) { return device.hMutex.get(); }

}  // namespace pemberx

std::uint32_t Kiv_FreeHandle(void* record) {
  using namespace pemberx;
  if (record == nullptr) return 0;
  std::optional<HandleKind> kind = TheRegistry().Take(record);
  if (!kind) return 0;
  switch (*kind) {
    case HandleKind::device: Delete<KivDevice>(record); break;
    case HandleKind::application: Delete<KivApplication>(record); break;
    case HandleKind::container: Delete<KivContainer>(record); break;
    case HandleKind::sessionKey: Delete<KivSessionKey>(record); break;
    case HandleKind::mac: Delete<KivMac>(record); break;
    case HandleKind::hash: Delete<KivHash>(record); break;
    case HandleKind::agreement: Delete<KivAgreement>(record); break;
  }
  return 0;
}
