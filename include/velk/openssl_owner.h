// An owner for an OpenSSL object: std::unique_ptr with the object's own free
// function, so every object is released on every path.
//   using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
#pragma once

#include <memory>

namespace velk {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

}  // namespace velk
