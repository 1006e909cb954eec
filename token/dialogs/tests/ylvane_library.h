// Test support: libylvane.so loaded by path and its four functions bound by
// name, as the CSP engine binds them.
#ifndef VELK_DIALOGS_TESTS_YLVANE_LIBRARY_H
#define VELK_DIALOGS_TESTS_YLVANE_LIBRARY_H

#include <dlfcn.h>

#include "ylvane/ylvane.h"

namespace dialogtest {

struct YlvaneLibrary {
  void* handle = nullptr;
  KivTokenSelectLabel_t selectLabel = nullptr;
  KivTokenGetUserPin_t getUserPin = nullptr;
  KivTokenProcessing_t processing = nullptr;
  KivTokenPrintStatus_t printStatus = nullptr;

  bool load() {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
    // later call; RTLD_LOCAL keeps the library's symbols from serving later loads.
    handle = dlopen(YLVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    selectLabel = reinterpret_cast<KivTokenSelectLabel_t>(dlsym(handle, "KivTokenSelectLabel"));
    getUserPin = reinterpret_cast<KivTokenGetUserPin_t>(dlsym(handle, "KivTokenGetUserPin"));
    processing = reinterpret_cast<KivTokenProcessing_t>(dlsym(handle, "KivTokenProcessing"));
    printStatus = reinterpret_cast<KivTokenPrintStatus_t>(dlsym(handle, "KivTokenPrintStatus"));
    // True only when all four names resolved; a false return may still leave handle open, and
    // unload closes it.
    return selectLabel && getUserPin && processing && printStatus;
  }

  void unload() {
    if (handle != nullptr) dlclose(handle);
    // Resetting handle makes a second unload do nothing.
    handle = nullptr;
  }
};

}  // namespace dialogtest

#endif
