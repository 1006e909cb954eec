// Keeps C++ exceptions inside the module: a PKCS#11 caller is C and cannot
// take one, and an exception through an export ends its process.
#pragma once

#include "halvex_log.h"

#include <new>
#include <stdexcept>

namespace halvex {

// The work's result, or the result that stands for the exception it threw:
// memory that could not be had (a length no allocation can serve
// included) CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR.
template <typename Work>
CK_RV runCaught(Work& work) noexcept {
  static constexpr char kLogFile[] = "entry";
  try {
    return work();
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->out of memory", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  } catch (const std::length_error&) {
    HLOG_ERROR("--------->length beyond any allocation", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  } catch (...) {
    HLOG_ERROR("--------->unexpected exception", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace halvex
