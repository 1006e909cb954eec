// SM3 of the digest and the SM2 signing mechanisms: through the SKF digest
// functions on the token, or on the host while another operation holds the
// token's one hash context. The hash ends with its holder.
#pragma once

#include "sm3_hash.h"

#include <array>
#include <cstdint>
#include <span>

namespace halvex {

// The longest part one SKF_DigestUpdate is given; longer parts go in pieces.
inline constexpr size_t kTokenHashPiece = 1023;
inline constexpr size_t kSm3Length = 32;

// SKF_DigestInit(device, SGD_SM3, no public key, no identity), or the
// host's SM3 when the device's hash context is held. The results are SKF
// codes; a null device is refused without a call.
uint32_t startTokenSm3(DEVHANDLE device, Sm3Hash* hash);
// Feeds every byte (to the token in pieces of at most kTokenHashPiece bytes).
uint32_t feedTokenHash(const Sm3Hash& hash, std::span<const uint8_t> data);
// The 32-byte digest; *length receives its length.
uint32_t finishTokenHash(const Sm3Hash& hash, std::span<uint8_t, kSm3Length> digest,
                         uint32_t* length);

}  // namespace halvex
