// A CryptoAPI hash object: a host digest of one algorithm (MD5, SHA-1,
// SHA-256 or SM3) owned by the context that made it, and its value once
// finished or set.
#pragma once

#include "capi/provider.h"
#include "software_digest.h"

#include <array>
#include <cstdint>
#include <optional>

namespace dornfel {

struct HashObject {
  HashObject(HCRYPTPROV owner, ALG_ID algorithm, SoftwareDigest digest)
      : owner(owner), algorithm(algorithm), digest(std::move(digest)) {}

  HCRYPTPROV owner;
  ALG_ID algorithm;
  SoftwareDigest digest;
  std::array<BYTE, 64> value{};
  DWORD length = 0;   // bytes of value in use; 0 until finished
  bool completed = false;

  // The digest size of the algorithm.
  DWORD size() const { return static_cast<DWORD>(digest.size()); }
  // Runs the final step once; later calls keep the value. Signing,
  // verification and key derivation finish the object the same way.
  bool Finish();
};

// The digest of a hash algorithm identifier; empty for any other.
std::optional<DigestAlgorithm> DigestOf(ALG_ID algorithm);

}  // namespace dornfel
