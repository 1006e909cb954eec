// One thread-local last-error value per process, shared by every library
// that loads libvelkplatform.so (SetLastError / GetLastError).
#include "velk/platform.h"

#include <cstdint>

namespace {
thread_local std::uint32_t tLastError = 0;
}

extern "C" {

VELK_API std::uint32_t velk_get_last_error(void) { return tLastError; }

VELK_API void velk_set_last_error(std::uint32_t code) { tLastError = code; }

}  // extern "C"
