// PKCS#1 v1.5 DigestInfo: the DER prefix of the hash followed by the digest.
#pragma once

#include "hash_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace halvex {

// The DigestInfo of a finished digest; empty for HashAlg::none.
std::vector<uint8_t> digestInfo(HashAlg alg, std::span<const uint8_t> digest);

}  // namespace halvex
