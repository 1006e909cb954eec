// An owner for one reference on a COM-style object: Release on every path.
//   velk::ComPtr<IStream> s;  CreateStreamOnHGlobal(nullptr, TRUE, s.put());
#ifndef VELK_COM_PTR_H
#define VELK_COM_PTR_H

#include "velk/com.h"

#include <utility>

namespace velk {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adopts a reference the caller already holds.
  explicit ComPtr(T* p) : p_(p) {}
  // Takes a new reference on p.
  static ComPtr Retain(T* p) {
    if (p != nullptr) p->AddRef();
    return ComPtr(p);
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Drops the held reference and gives the slot to a function that stores a
  // new one.
  T** put() {
    reset();
    return &p_;
  }
  // Hands the reference to the caller.
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace velk

#endif
