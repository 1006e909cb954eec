// The two libraries the engine works through, loaded by the paths in the
// device stack's configuration ("SKFPath", "YlvanePath") on the first
// export call of the process and freed when the engine is unloaded; and the
// engine lock, which exists from load.
//
// A function that was not bound is never called: an SKF call answers
// SAR_NOTSUPPORTYETERR, a dialog that cannot be shown answers as if the
// user had cancelled (SAR_FAIL; a status message answers 0, no retry).
#pragma once

#include "skf/skf.h"
#include "skf_names.h"

#include <mutex>
#include <utility>

namespace dornfel {

// The dialog library's four functions (GBK texts; 0 or SAR_FAIL).
using SelectLabelFn = ULONG (*)(char** labels, INT32 count, INT32* index);
using GetUserPinFn = ULONG (*)(BYTE* pin, INT32* length);
using ProcessingFn = ULONG (*)(INT32 done);
using PrintStatusFn = ULONG (*)(INT32 status);

struct SkfFunctions {
#define DORNFEL_SKF_FIELD(name) decltype(&SKF_##name) name = nullptr;
  DORNFEL_SKF_FUNCTIONS(DORNFEL_SKF_FIELD)
#undef DORNFEL_SKF_FIELD
};

struct DialogFunctions {
  SelectLabelFn selectLabel = nullptr;
  GetUserPinFn getUserPin = nullptr;
  ProcessingFn processing = nullptr;
  PrintStatusFn printStatus = nullptr;
};

// Loads both libraries once (later calls return at once).
void LoadBoundLibraries();

const SkfFunctions& SkfTable();
const DialogFunctions& DialogTable();

// Calls an SKF function through its bound pointer.
template <typename Fn, typename... A>
ULONG CallSkf(Fn SkfFunctions::*member, A&&... args) {
  const Fn function = SkfTable().*member;
  if (function == nullptr) return SAR_NOTSUPPORTYETERR;
  return function(std::forward<A>(args)...);
}

ULONG DialogSelectLabel(char** labels, INT32 count, INT32* index);
ULONG DialogGetUserPin(BYTE* pin, INT32* length);
ULONG DialogPrintStatus(INT32 status);

// The process-wide engine lock: re-entrant, as a critical section is.
std::recursive_mutex& EngineLock();

}  // namespace dornfel
