// The engine's live sets of handles: provider contexts and the objects
// they own. Numbers come from one counter and are never reused, so a handle
// of one kind is never taken for another, and a released one stays unknown.
// Every use happens under the engine lock.
#pragma once

#include "capi/provider.h"

#include <cstdint>
#include <map>
#include <memory>

namespace dornfel {

struct ProvContext;
struct HashObject;
struct KeyObject;

std::uintptr_t NextHandle();

template <typename T>
class LiveSet {
 public:
  std::uintptr_t Add(std::shared_ptr<T> object, HCRYPTPROV owner) {
    const std::uintptr_t handle = NextHandle();
    entries_.emplace(handle, Entry{owner, std::move(object)});
    return handle;
  }
  std::shared_ptr<T> Find(std::uintptr_t handle) const {
    const auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.object;
  }
  // The context that owns the object (0 for contexts themselves).
  HCRYPTPROV OwnerOf(std::uintptr_t handle) const {
    const auto it = entries_.find(handle);
    return it == entries_.end() ? 0 : it->second.owner;
  }
  void Remove(std::uintptr_t handle) { entries_.erase(handle); }
  void RemoveOwnedBy(HCRYPTPROV owner) {
    std::erase_if(entries_, [owner](const auto& entry) { return entry.second.owner == owner; });
  }
  template <typename F>
  void ForEach(F&& f) {
    for (auto& [handle, entry] : entries_) f(*entry.object);
  }

 private:
  struct Entry {
    HCRYPTPROV owner;
    std::shared_ptr<T> object;
  };
  std::map<std::uintptr_t, Entry> entries_;
};

LiveSet<ProvContext>& Contexts();
LiveSet<HashObject>& Hashes();
LiveSet<KeyObject>& Keys();

// Drops the objects a released context owned.
void DropObjectsOf(HCRYPTPROV owner);

}  // namespace dornfel
