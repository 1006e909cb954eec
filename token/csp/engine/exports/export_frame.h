// The frame every engine export runs in: the bound libraries loaded once,
// the engine lock held for the whole worker, and nothing thrown across the
// boundary (an exhausted heap is NTE_NO_MEMORY, anything else NTE_FAIL).
#pragma once

#include "bound_libraries.h"
#include "capi/provider.h"
#include "velk/platform.h"

#include <mutex>
#include <new>

namespace dornfel {

template <typename Worker>
BOOL RunExport(Worker&& worker) {
  try {
    std::lock_guard lock(EngineLock());
    LoadBoundLibraries();
    return worker();
  } catch (const std::bad_alloc&) {
    velk_set_last_error(NTE_NO_MEMORY);
  } catch (...) {
    velk_set_last_error(NTE_FAIL);
  }
  return FALSE;
}

}  // namespace dornfel
