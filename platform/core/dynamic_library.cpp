// Libraries loaded by path and functions found by name at run time.
#include "velk/platform.h"

#include <dlfcn.h>

extern "C" {

VELK_API void* velk_library_load(const char* path) {
  // dlopen(NULL) would hand back the main program; LoadLibrary has no such case.
  if (path == nullptr || path[0] == '\0') {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) velk_set_last_error(VELK_ERROR_MOD_NOT_FOUND);
  return library;
}

VELK_API void* velk_library_symbol(void* library, const char* name) {
  if (library == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) velk_set_last_error(VELK_ERROR_PROC_NOT_FOUND);
  return symbol;
}

VELK_API int velk_library_free(void* library) {
  if (library == nullptr || dlclose(library) != 0) {
    velk_set_last_error(VELK_ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

}  // extern "C"
