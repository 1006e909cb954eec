// A read-only OpenSSL memory BIO over bytes the caller keeps alive.
#pragma once

#include "velk/openssl_owner.h"

#include <openssl/bio.h>

#include <climits>
#include <span>

namespace velk {

using BioPtr = OpenSslPtr<BIO, BIO_free>;

// Also for no bytes at all: OpenSSL refuses the null buffer an empty vector
// hands out. Null when the bytes do not fit an int, or out of memory.
inline BioPtr ReadOnlyBio(std::span<const unsigned char> bytes) {
  static const unsigned char kNone = 0;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.empty() ? &kNone : bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace velk
