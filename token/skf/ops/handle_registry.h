// Making and finding handle records inside the operation layer.
#pragma once

#include "handle_records.h"
#include "handles.h"

#include <memory>

namespace pemberx {

struct HandleFreer {
  void operator()(void* record) const { Kiv_FreeHandle(record); }
};
// A registered record, freed (and unregistered) with its owner until it is
// handed out with release().
template <typename Record>
using HandleOwner = std::unique_ptr<Record, HandleFreer>;

// A fresh value-initialised (zero-filled) record, registered; empty when it
// cannot be allocated.
template <typename Record>
HandleOwner<Record> NewHandle();

// The record of that kind behind `handle`, or NULL.
template <typename Record>
Record* FindHandle(void* handle) {
  std::optional<HandleKind> kind = FindHandleKind(handle);
  return kind && *kind == KindOf<Record>::value ? static_cast<Record*>(handle) : nullptr;
}

}  // namespace pemberx
