// What the token signs for a hash: the DigestInfo of RFC 8017 around the
// value (the bare value for SM3 and with CRYPT_NOHASHOID), and for RSA the
// PKCS#1 v1.5 type-1 block of modulus length around it, since the token's
// private-key operation is raw RSA.
#pragma once

#include "capi/provider.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dornfel {

using Bytes = std::vector<std::uint8_t>;

// Empty for a hash algorithm without a DigestInfo.
std::optional<Bytes> SignedData(ALG_ID hashAlgorithm, std::span<const std::uint8_t> value,
                                bool noHashOid);
// 00 01 FF ... FF 00 data, `modulusBytes` long; empty when the data does not
// leave room for 8 bytes of padding.
std::optional<Bytes> Pkcs1SignatureBlock(std::span<const std::uint8_t> data,
                                         std::size_t modulusBytes);

}  // namespace dornfel
