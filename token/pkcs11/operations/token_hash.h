// SM3 on the token: the hash the digest and the SM2 signing mechanisms run
// through the SKF digest functions. The handle closes with its holder.
#pragma once

#include "skf_handle.h"

#include <array>
#include <cstdint>
#include <span>

namespace halvex {

// The longest part one SKF_DigestUpdate is given; longer parts go in pieces.
inline constexpr size_t kTokenHashPiece = 1023;
inline constexpr size_t kSm3Length = 32;

// SKF_DigestInit(device, SGD_SM3, no public key, no identity). The results
// are SKF codes; a null device is refused without a call.
uint32_t startTokenSm3(DEVHANDLE device, SkfHandle* hash);
// Feeds every byte, in pieces of at most kTokenHashPiece bytes.
uint32_t feedTokenHash(const SkfHandle& hash, std::span<const uint8_t> data);
// The 32-byte digest; *length receives the token's length.
uint32_t finishTokenHash(const SkfHandle& hash, std::span<uint8_t, kSm3Length> digest,
                         uint32_t* length);

}  // namespace halvex
