// The dispatcher's handles: live sets of context, key and hash records.
// Numbers are never reused and never name two kinds. A record in use by a
// call is counted; retiring a handle takes it out of its set at once (no new
// user finds it) and waits until its current users are done, so a provider
// handle is never released under a call that still works with it.
#pragma once

#include "provider_library.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velk::capi {

struct ContextRecord {
  std::shared_ptr<const Provider> provider;
  HCRYPTPROV inner = 0;
  int users = 0;  // guarded by the table's mutex
};

// A key or a hash: the inner handle and its context.
struct ObjectRecord {
  std::shared_ptr<ContextRecord> context;
  std::uintptr_t inner = 0;
  int users = 0;
};

enum class ObjectKind { key, hash };

class HandleTable;

// One call's use of a context, or of a key or hash and its context.
class Use {
 public:
  Use(HandleTable* table, std::shared_ptr<ContextRecord> context,
      std::shared_ptr<ObjectRecord> object)
      : table_(table), context_(std::move(context)), object_(std::move(object)) {}
  Use(Use&& other) noexcept
      : table_(std::exchange(other.table_, nullptr)),
        context_(std::move(other.context_)),
        object_(std::move(other.object_)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& operator=(Use&&) = delete;
  ~Use();

  const Provider& provider() const { return *context_->provider; }
  HCRYPTPROV innerContext() const { return context_->inner; }
  std::uintptr_t innerObject() const { return object_ ? object_->inner : 0; }
  const std::shared_ptr<ContextRecord>& context() const { return context_; }
  const std::shared_ptr<ObjectRecord>& object() const { return object_; }

 private:
  HandleTable* table_;
  std::shared_ptr<ContextRecord> context_;
  std::shared_ptr<ObjectRecord> object_;
};

class HandleTable {
 public:
  static HandleTable& Instance();

  HCRYPTPROV AddContext(std::shared_ptr<const Provider> provider, HCRYPTPROV inner);
  // 0 when the context was retired meanwhile.
  std::uintptr_t AddObject(ObjectKind kind, const std::shared_ptr<ContextRecord>& context,
                           std::uintptr_t inner);

  std::optional<Use> UseContext(HCRYPTPROV handle);
  std::optional<Use> UseObject(ObjectKind kind, std::uintptr_t handle);

  // Takes the used context and its keys and hashes out of the live sets,
  // then waits until `use` is the context's only user. False when another
  // call retired it first.
  bool RetireContext(HCRYPTPROV handle, const Use& use);
  // The same for the used key or hash; its context stays.
  bool RetireObject(ObjectKind kind, std::uintptr_t handle, const Use& use);

 private:
  friend class Use;
  void Done(const std::shared_ptr<ContextRecord>& context,
            const std::shared_ptr<ObjectRecord>& object);
  std::map<std::uintptr_t, std::shared_ptr<ObjectRecord>>& Objects(ObjectKind kind) {
    return kind == ObjectKind::key ? keys_ : hashes_;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::uintptr_t last_ = 0;
  std::map<HCRYPTPROV, std::shared_ptr<ContextRecord>> contexts_;
  std::map<std::uintptr_t, std::shared_ptr<ObjectRecord>> keys_;
  std::map<std::uintptr_t, std::shared_ptr<ObjectRecord>> hashes_;
};

}  // namespace velk::capi
