// An SKF hash or session-key handle owned by an operation: closed with
// SKF_CloseHandle when the operation ends, so the token's handle is never
// kept past its operation.
#pragma once

#include "skf_binding.h"

namespace halvex {

class SkfHandle {
 public:
  SkfHandle() = default;
  explicit SkfHandle(HANDLE handle) : handle_(handle) {}
  ~SkfHandle() { reset(); }
  SkfHandle(SkfHandle&& other) noexcept : handle_(other.release()) {}
  SkfHandle& operator=(SkfHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  SkfHandle(const SkfHandle&) = delete;
  SkfHandle& operator=(const SkfHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) SKF_CALL(SKF_CloseHandle, handle_);
    handle_ = handle;
  }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace halvex
