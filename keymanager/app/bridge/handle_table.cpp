// Random session-scoped handles.
#include "app/bridge/handle_table.h"

#include <sys/random.h>

#include <random>

namespace tessmoor::bridge {

namespace {

uint32_t RandomValue() {
  uint32_t value = 0;
  // Only a full four-byte read from the kernel is used; a short or failed read falls through to
  // the per-thread engine below, which is seeded once per thread.
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // The kernel's generator is always there on the systems we run on; a
  // seeded engine keeps handles unguessable enough should it fail.
  static thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

}  // namespace

// The entry's opaque slot stays empty, so a scripting object or handler is reached only through
// its IDispatch pointer and spec.
uint32_t HandleTable::Add(SessionId session, HandleKind kind, velk::ComPtr<IDispatch> object,
                          const velk::InterfaceSpec* iface) {
  return Insert(HandleEntry{session, kind, std::move(object), iface, velk::ComPtr<IUnknown>()});
}

// Always filed as kind Object with no IDispatch and no spec, so a Find for Object succeeds on it
// too, with object null and only opaque set.
uint32_t HandleTable::AddOpaque(SessionId session, velk::ComPtr<IUnknown> object) {
  return Insert(HandleEntry{session, HandleKind::Object, velk::ComPtr<IDispatch>(), nullptr, std::move(object)});
}

uint32_t HandleTable::Insert(HandleEntry entry) {
  uint32_t handle = 0;
  // Draws until the value is nonzero and not in use, so 0 never names an entry and no two live
  // entries share a handle.
  do {
    handle = RandomValue();
  } while (handle == 0 || entries_.contains(handle));
  // The kind indexes the per-session array (Object 0, Handler 1); operator[] creates a zeroed
  // array for a session's first handle.
  ++counts_[entry.session][static_cast<size_t>(entry.kind)];
  entries_.emplace(handle, std::move(entry));
  return handle;
}

// The out pointer is cleared first, so a refusal never leaves an old entry behind. Another
// session's handle reads as Unknown before its kind is checked, so WrongKind is only ever told
// about a session's own handles.
HandleCheck HandleTable::Find(SessionId session, uint32_t handle, HandleKind kind, const HandleEntry** entry) const {
  *entry = nullptr;
  const auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.session != session) return HandleCheck::Unknown;
  if (it->second.kind != kind) return HandleCheck::WrongKind;
  *entry = &it->second;
  return HandleCheck::Ok;
}

HandleCheck HandleTable::Remove(SessionId session, uint32_t handle) {
  const auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.session != session) return HandleCheck::Unknown;
  // Moving the entry out first means its references are dropped only when the function returns,
  // after the map and counts are already consistent.
  HandleEntry gone = std::move(it->second);
  entries_.erase(it);
  --counts_[session][static_cast<size_t>(gone.kind)];
  return HandleCheck::Ok;  // gone releases its reference here, after the erase
}

std::vector<HandleEntry> HandleTable::TakeSession(SessionId session) {
  std::vector<HandleEntry> taken;
  // All of the session's counts go at once; the walk below advances with erase's returned
  // iterator, so no iterator is used after its element is erased.
  counts_.erase(session);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.session == session) {
      taken.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

size_t HandleTable::CountOf(SessionId session, HandleKind kind) const {
  const auto it = counts_.find(session);
  // Looks up without inserting; a session that has released its last handle keeps a zeroed array,
  // so both cases yield 0.
  return it == counts_.end() ? 0 : it->second[static_cast<size_t>(kind)];
}

}  // namespace tessmoor::bridge
