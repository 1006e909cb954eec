/*
 * Keeps this process's registry of contexts and card handles in two maps guarded by one mutex,
 * with ids for both drawn from one increasing counter. A context must be in the table before a
 * handle naming it can be added. Removing a context also takes out its handles and hands them back
 * to the caller. Share-mode checks look only at handles of this process on the same reader name
 * and folder.
 */
#include "handle_table.h"

#include "velk/immortal.h"

#include <memory>

namespace pcscsim {

// Never destroyed, as pcsc-lite's own tables are plain data: a library's
// exit code (an exit handler registered before it was loaded) may still
// disconnect after the static destructors ran.
HandleTable& HandleTable::instance() {
  static velk::Immortal<HandleTable> table;
  return table.value;
}

namespace {
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void freeHandleTable() { std::destroy_at(&HandleTable::instance()); }
}  // namespace

// Called only with mutex_ held (from addContext and addHandle), so no two callers get the same id;
// each id is one above the last, starting just above lastId_'s initial value.
long HandleTable::nextId() { return ++lastId_; }

SCARDCONTEXT HandleTable::addContext(std::shared_ptr<Context> context) {
  std::lock_guard guard(mutex_);
  const SCARDCONTEXT id = nextId();
  contexts_.emplace(id, std::move(context));
  return id;
}

std::shared_ptr<Context> HandleTable::context(SCARDCONTEXT id) const {
  std::lock_guard guard(mutex_);
  const auto it = contexts_.find(id);
  return it == contexts_.end() ? nullptr : it->second;
}

std::vector<std::pair<SCARDHANDLE, std::shared_ptr<CardHandle>>> HandleTable::removeContext(SCARDCONTEXT id) {
  std::vector<std::pair<SCARDHANDLE, std::shared_ptr<CardHandle>>> removed;
  std::lock_guard guard(mutex_);
  // An unknown or already removed context removes nothing and yields an empty list, so a second
  // release finds no handles.
  if (contexts_.erase(id) == 0) return removed;
  for (auto it = handles_.begin(); it != handles_.end();) {
    // Handles are matched by the stored context id, not by the Context pointer.
    if (it->second->contextId == id) {
      removed.emplace_back(it->first, it->second);
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// Caller holds mutex_. Example: a handle on reader R asking for shared conflicts with another
// handle on R in the same folder only if that one is exclusive; two shared handles never conflict,
// and any exclusive request conflicts with any other handle on R.
bool HandleTable::conflicts(const CardHandle& handle, DWORD share, SCARDHANDLE except) const {
  for (const auto& [id, other] : handles_) {
    if (id == except || other->reader != handle.reader ||
        other->context->folder.dir() != handle.context->folder.dir())
      continue;
    if (share == SCARD_SHARE_EXCLUSIVE || other->share == SCARD_SHARE_EXCLUSIVE) return true;
  }
  return false;
}

SCARDHANDLE HandleTable::addHandle(std::shared_ptr<CardHandle> handle) {
  std::lock_guard guard(mutex_);
  // Returns 0 on failure, which no issued id equals because ids start well above zero.
  if (!contexts_.contains(handle->contextId) || conflicts(*handle, handle->share, 0)) return 0;
  const SCARDHANDLE id = nextId();
  handles_.emplace(id, std::move(handle));
  return id;
}

bool HandleTable::changeShare(SCARDHANDLE id, DWORD share) {
  std::lock_guard guard(mutex_);
  const auto it = handles_.find(id);
  // Passes the handle's own id as `except`, so a lone handle can switch from shared to exclusive
  // without conflicting with itself.
  if (it == handles_.end() || conflicts(*it->second, share, id)) return false;
  it->second->share = share;
  return true;
}

std::shared_ptr<CardHandle> HandleTable::handle(SCARDHANDLE id) const {
  std::lock_guard guard(mutex_);
  const auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<CardHandle> HandleTable::removeHandle(SCARDHANDLE id) {
  std::lock_guard guard(mutex_);
  const auto it = handles_.find(id);
  if (it == handles_.end()) return nullptr;
  auto handle = std::move(it->second);
  handles_.erase(it);
  return handle;
}

}  // namespace pcscsim
