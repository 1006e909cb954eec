// The dispatcher's live sets of handles.
#include "handle_table.h"

#include <utility>

namespace velk::capi {

// A moved-from Use has a null table, so only the Use that still owns the counts gives them back.
Use::~Use() {
  if (table_ != nullptr) table_->Done(context_, object_);
}

HandleTable& HandleTable::Instance() {
  // Function-local static: it is built once, on the first call, and its construction is
  // thread-safe.
  static HandleTable table;
  return table;
}

HCRYPTPROV HandleTable::AddContext(std::shared_ptr<const Provider> provider, HCRYPTPROV inner) {
  auto record = std::make_shared<ContextRecord>();
  record->provider = std::move(provider);
  record->inner = inner;
  std::lock_guard lock(mutex_);
  // Contexts, keys and hashes share this one counter. The first handle is therefore 1, 0 is never
  // issued, and no number names two records.
  const HCRYPTPROV handle = ++last_;
  contexts_.emplace(handle, std::move(record));
  return handle;
}

std::uintptr_t HandleTable::AddObject(ObjectKind kind,
                                      const std::shared_ptr<ContextRecord>& context,
                                      std::uintptr_t inner) {
  auto record = std::make_shared<ObjectRecord>();
  record->context = context;
  record->inner = inner;
  std::lock_guard lock(mutex_);
  bool live = false;
  // The context counts as live only while its own record is still in contexts_. RetireContext
  // removes that record first, so no object can be added under a context that is being retired.
  for (const auto& [handle, candidate] : contexts_) live = live || candidate == context;
  if (!live) return 0;
  const std::uintptr_t handle = ++last_;
  Objects(kind).emplace(handle, std::move(record));
  return handle;
}

std::optional<Use> HandleTable::UseContext(HCRYPTPROV handle) {
  std::lock_guard lock(mutex_);
  const auto it = contexts_.find(handle);
  if (it == contexts_.end()) return std::nullopt;
  ++it->second->users;
  return std::optional<Use>(std::in_place, this, it->second, nullptr);
}

std::optional<Use> HandleTable::UseObject(ObjectKind kind, std::uintptr_t handle) {
  std::lock_guard lock(mutex_);
  auto& objects = Objects(kind);
  const auto it = objects.find(handle);
  if (it == objects.end()) return std::nullopt;
  ++it->second->users;
  // The context is counted as well, because Done drops both counts. A context's retirement
  // therefore also waits for calls still working on its keys and hashes.
  ++it->second->context->users;
  return std::optional<Use>(std::in_place, this, it->second->context, it->second);
}

void HandleTable::Done(const std::shared_ptr<ContextRecord>& context,
                       const std::shared_ptr<ObjectRecord>& object) {
  std::lock_guard lock(mutex_);
  if (object) --object->users;
  if (context) --context->users;
  // Wakes every waiter in RetireContext and RetireObject; each one rechecks its own record's
  // count.
  idle_.notify_all();
}

bool HandleTable::RetireContext(HCRYPTPROV handle, const Use& use) {
  std::unique_lock lock(mutex_);
  const auto it = contexts_.find(handle);
  // The records are compared, not only the numbers, so the caller's use must be of this very
  // context.
  if (it == contexts_.end() || it->second != use.context()) return false;
  const std::shared_ptr<ContextRecord> record = it->second;
  contexts_.erase(it);
  for (auto* objects : {&keys_, &hashes_})
    std::erase_if(*objects, [&](const auto& entry) { return entry.second->context == record; });
  // The caller's own use holds one count, so 1 means every other call is done. The lock is
  // released while waiting.
  idle_.wait(lock, [&] { return record->users == 1; });
  return true;
}

bool HandleTable::RetireObject(ObjectKind kind, std::uintptr_t handle, const Use& use) {
  std::unique_lock lock(mutex_);
  auto& objects = Objects(kind);
  const auto it = objects.find(handle);
  if (it == objects.end() || it->second != use.object()) return false;
  const std::shared_ptr<ObjectRecord> record = it->second;
  objects.erase(it);
  idle_.wait(lock, [&] { return record->users == 1; });
  return true;
}

}  // namespace velk::capi
