/*
 * Keeps one process-wide table from each handed-out record address to its kind, a count of the
 * calls using it, and its close and orphan flags, all under one mutex with a condition variable
 * that wakes waiting closes. NewHandle allocates and registers a record. HandleUse::Take and
 * TakeForClose count a use of the record and, for any non-device record, of its device as well;
 * the HandleUse destructor gives both back. A close takes its use with TakeForClose, which stops
 * new uses, then calls FreeRecord, which waits for the count to reach zero before erasing and
 * deleting. Freeing a device marks the records made through it orphaned, to be freed later by
 * FreeOrphan or Kiv_FreeHandle.
 */
#include "handle_registry.h"

#include "velk/immortal.h"

#include <memory>

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace pemberx {
namespace {

// Deletes through the record's real type so its members' destructors run, a KivDevice's hMutex
// among them.
template <typename Record>
void Delete(void* record) {
  std::unique_ptr<Record> owned(static_cast<Record*>(record));
}

// Addresses are kept as void*, so the kind stored at registration is what picks the type to delete
// through.
void DeleteRecord(void* record, HandleKind kind) {
  switch (kind) {
    case HandleKind::device: Delete<KivDevice>(record); break;
    case HandleKind::application: Delete<KivApplication>(record); break;
    case HandleKind::container: Delete<KivContainer>(record); break;
    case HandleKind::sessionKey: Delete<KivSessionKey>(record); break;
    case HandleKind::mac: Delete<KivMac>(record); break;
    case HandleKind::hash: Delete<KivHash>(record); break;
    case HandleKind::agreement: Delete<KivAgreement>(record); break;
  }
}

// Every record kind other than KivDevice keeps its device in a pDev field.
template <typename Record>
KivDevice* DeviceField(void* record) {
  return static_cast<Record*>(record)->pDev;
}

// The device a record was made through (a device record: itself).
KivDevice* DeviceOf(void* record, HandleKind kind) {
  switch (kind) {
    case HandleKind::device: return static_cast<KivDevice*>(record);
    case HandleKind::application: return DeviceField<KivApplication>(record);
    case HandleKind::container: return DeviceField<KivContainer>(record);
    case HandleKind::sessionKey: return DeviceField<KivSessionKey>(record);
    case HandleKind::mac: return DeviceField<KivMac>(record);
    case HandleKind::hash: return DeviceField<KivHash>(record);
    case HandleKind::agreement: return DeviceField<KivAgreement>(record);
  }
  return nullptr;
}

// Every registered record with its kind and the calls using it. A record
// is freed only under the registry's lock and only with no use left; a
// device record's uses count those of every record made through it.
class Registry {
 public:
  // For a device entry, uses also counts the calls on records made through it, because Acquire
  // raises both counts.
  struct Entry {
    HandleKind kind;
    std::uint32_t uses = 0;
    // closing refuses new uses once a close has started; orphaned refuses them once the device is
    // gone.
    bool closing = false;
    bool orphaned = false;  // its device was disconnected
  };
  using Refusal = HandleUse::Refusal;

  // False both for an address already present and when the map cannot grow; NewHandle then gives
  // the record up.
  bool Insert(const void* record, HandleKind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      return entries_.emplace(record, Entry{kind}).second;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::optional<HandleKind> Find(const void* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(record);
    if (it == entries_.end()) return std::nullopt;
    return it->second.kind;
  }

  // A use of the record and its device; `forClose` also starts the close.
  Refusal Acquire(void* record, KindMask kinds, bool forClose, HandleKind& kind,
                  KivDevice*& device) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(record);
    // A record being closed is refused like an unknown one, so a second close of the same handle
    // gets invalid instead of a second use.
    if (it == entries_.end() || (kinds & MaskOf(it->second.kind)) == 0 || it->second.closing) {
      return Refusal::invalid;
    }
    Entry& entry = it->second;
    // Checked before the device lookup: an orphan's device has been erased, so this gives the
    // distinct orphaned answer instead of invalid.
    if (entry.orphaned) return Refusal::orphaned;
    KivDevice* owner = DeviceOf(record, entry.kind);
    Entry* deviceEntry = &entry;
    if (entry.kind != HandleKind::device) {
      auto dev = entries_.find(owner);
      // A device that is closing refuses uses of its records too, so the device's close can wait
      // for its count to drain.
      if (owner == nullptr || dev == entries_.end() || dev->second.kind != HandleKind::device ||
          dev->second.closing) {
        return Refusal::invalid;
      }
      deviceEntry = &dev->second;
      // The device count rises with the record's, so closing the device waits for calls on its
      // applications, containers and keys.
      ++deviceEntry->uses;
    }
    ++entry.uses;
    // Set under the same lock as the count, so no Take can slip in between the check and the flag.
    if (forClose) entry.closing = true;
    kind = entry.kind;
    device = owner;
    return Refusal::none;
  }

  // Undoes both increments made by Acquire; the notify wakes a close waiting in Free or
  // WaitForOthers.
  void ReleaseUse(const void* record, HandleKind kind, const KivDevice* device) {
    std::lock_guard<std::mutex> guard(mutex_);
    Drop(record);
    if (kind != HandleKind::device) Drop(device);
    released_.notify_all();
  }

  // The close's own use ends; the record goes once no other use is left.
  void Free(void* record, HandleKind kind, const KivDevice* device) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The close's own use is dropped first; otherwise the wait below could never see zero.
    Drop(record);
    if (kind != HandleKind::device) Drop(device);
    released_.notify_all();
    auto it = entries_.find(record);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    // unordered_map references survive inserts and rehashes, so entry can be read again after each
    // wake-up.
    released_.wait(lock, [&] { return entry.uses == 0; });
    entries_.erase(record);
    // Erased first, then its records marked: from here on their Acquire answers orphaned and they
    // wait for FreeOrphan.
    if (kind == HandleKind::device) Orphan(static_cast<const KivDevice*>(record));
    DeleteRecord(record, kind);
  }

  // Waits until the close's own use is the record's only one.
  void WaitForOthers(const void* record) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(record);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    // 1 rather than 0, because the waiting close still holds its own use.
    released_.wait(lock, [&] { return entry.uses <= 1; });
  }

  void Reopen(const void* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(record);
    // Only the flag is cleared; uses already counted stay as they are.
    if (it != entries_.end()) it->second.closing = false;
  }

  // Unregisters and frees a record that may have no use (orphans and
  // records never handed out).
  void FreeUnused(void* record, std::optional<KindMask> onlyOrphanOf) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(record);
    if (it == entries_.end()) return;
    // Copied, because the erase below destroys the element.
    const Entry entry = it->second;
    // With a mask, only an orphan of one of those kinds is freed and any other record stays
    // registered; without one, as from Kiv_FreeHandle, the record goes whatever its flags.
    if (onlyOrphanOf && (!entry.orphaned || (*onlyOrphanOf & MaskOf(entry.kind)) == 0)) return;
    entries_.erase(it);
    if (entry.kind == HandleKind::device) Orphan(static_cast<const KivDevice*>(record));
    DeleteRecord(record, entry.kind);
  }

 private:
  void Drop(const void* record) {
    auto it = entries_.find(record);
    // The count never goes below zero, and an address no longer registered is skipped.
    if (it != entries_.end() && it->second.uses > 0) --it->second.uses;
  }
  // The records made through a device that is gone.
  void Orphan(const KivDevice* device) {
    // Walks the whole table, so the cost grows with the number of live handles.
    for (auto& [record, entry] : entries_) {
      if (entry.kind != HandleKind::device &&
          DeviceOf(const_cast<void*>(record), entry.kind) == device) {
        entry.orphaned = true;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<const void*, Entry> entries_;
};

// Never destroyed: exit handlers registered before the library was loaded
// may still call it after the static destructors ran.
Registry& TheRegistry() {
  static velk::Immortal<Registry> registry;
  return registry.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void FreeRegistry() { std::destroy_at(&TheRegistry()); }

}  // namespace

std::optional<HandleKind> FindHandleKind(const void* handle) {
  if (handle == nullptr) return std::nullopt;
  return TheRegistry().Find(handle);
}

template <typename Record>
HandleOwner<Record> NewHandle() {
  HandleOwner<Record> owner;
  std::unique_ptr<Record> record(new (std::nothrow) Record{});
  // If allocation or registration fails, the unique_ptr deletes the unregistered record and the
  // empty owner is returned.
  if (!record || !TheRegistry().Insert(record.get(), KindOf<Record>::value)) return owner;
  // Ownership passes to HandleFreer only after registration, so the owner's deleter finds the
  // record in the table.
  owner.reset(record.release());
  return owner;
}

// The template is defined in this file, so each record kind is instantiated here for the header's
// declaration to link.
template HandleOwner<KivDevice> NewHandle<KivDevice>();
template HandleOwner<KivApplication> NewHandle<KivApplication>();
template HandleOwner<KivContainer> NewHandle<KivContainer>();
template HandleOwner<KivSessionKey> NewHandle<KivSessionKey>();
template HandleOwner<KivMac> NewHandle<KivMac>();
template HandleOwner<KivHash> NewHandle<KivHash>();
template HandleOwner<KivAgreement> NewHandle<KivAgreement>();

velk_mutex* DeviceMutex(const KivDevice& device) { return device.hMutex.get(); }

// The source's record and device become NULL, so its destructor releases nothing and the use ends
// once, with this object.
HandleUse::HandleUse(HandleUse&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)),
      kind_(other.kind_),
      device_(std::exchange(other.device_, nullptr)),
      refusal_(other.refusal_) {}

HandleUse::~HandleUse() {
  if (record_ != nullptr) TheRegistry().ReleaseUse(record_, kind_, device_);
}

namespace {
HandleUse::Refusal AcquireInto(void* handle, KindMask kinds, bool forClose, void*& record,
                               HandleKind& kind, KivDevice*& device) {
  if (handle == nullptr) return HandleUse::Refusal::invalid;
  const HandleUse::Refusal refusal = TheRegistry().Acquire(handle, kinds, forClose, kind, device);
  // On a refusal record stays NULL, so the HandleUse tests false and its destructor releases
  // nothing.
  if (refusal == HandleUse::Refusal::none) record = handle;
  return refusal;
}
}  // namespace

HandleUse HandleUse::Take(void* handle, KindMask kinds) {
  HandleUse use;
  use.refusal_ = AcquireInto(handle, kinds, false, use.record_, use.kind_, use.device_);
  return use;
}

HandleUse HandleUse::TakeForClose(void* handle, KindMask kinds) {
  HandleUse use;
  use.refusal_ = AcquireInto(handle, kinds, true, use.record_, use.kind_, use.device_);
  return use;
}

void HandleUse::FreeRecord() {
  if (record_ == nullptr) return;
  // Cleared before Free so that the destructor does not release the use again; Free drops it
  // itself.
  void* record = std::exchange(record_, nullptr);
  KivDevice* device = std::exchange(device_, nullptr);
  TheRegistry().Free(record, kind_, device);
}

void HandleUse::WaitForOtherUses() {
  if (record_ != nullptr) TheRegistry().WaitForOthers(record_);
}

void HandleUse::CancelClose() {
  if (record_ != nullptr) TheRegistry().Reopen(record_);
}

void FreeOrphan(void* handle, KindMask kinds) {
  if (handle != nullptr) TheRegistry().FreeUnused(handle, kinds);
}

}  // namespace pemberx

// Returns 0 whether or not the address was registered.
std::uint32_t Kiv_FreeHandle(void* record) {
  if (record != nullptr) pemberx::TheRegistry().FreeUnused(record, std::nullopt);
  return 0;
}
