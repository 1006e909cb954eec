#include "foundation/support/protected_mode.h"

#include "velk/platform.h"

namespace tessmoor {

// Protected mode is never reported.
int IEIsProtectedModeProcess() { return 0; }

bool IEGetWriteableFolderPath(char16_t* path) {
  if (path == nullptr) {
    velk_set_last_error(E_INVALIDARG_CODE);
    return false;
  }
  // IEIsProtectedModeProcess returns 0 here, so every call with a buffer stops with E_UNEXPECTED.
  if (IEIsProtectedModeProcess() != 2) {
    velk_set_last_error(E_UNEXPECTED_CODE);
    return false;
  }
  return false;
}

}  // namespace tessmoor
