// PUBLICKEYBLOBs of the token's public-key records, with explicit
// little-endian readers and writers:
//   RSA: header, "RSA1", bit length, exponent, modulus least significant
//        byte first (20 + bits / 8 bytes)
//   SM2: header, "ECC1", coordinate length 32, 0, X, Y (84 bytes)
#pragma once

#include "capi/provider.h"
#include "skf/skf.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dornfel {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPublicBlobHeader = 20;
inline constexpr std::size_t kSm2PublicBlobSize = 84;

// The blob of an RSA record of 1024 or 2048 bits, with the record's own
// exponent; empty for another bit length.
std::optional<Bytes> RsaPublicKeyBlob(ALG_ID algorithm, const RSAPUBLICKEYBLOBEX& key);
Bytes Sm2PublicKeyBlob(ALG_ID algorithm, const ECCPUBLICKEYBLOB& key);

// The record of a blob whose size matches its layout exactly (RSA: 1024 or
// 2048 bits); empty for anything else.
std::optional<RSAPUBLICKEYBLOBEX> RsaRecordOf(std::span<const std::uint8_t> blob);
std::optional<ECCPUBLICKEYBLOB> Sm2RecordOf(std::span<const std::uint8_t> blob);

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at);
void WriteLe32(Bytes& out, std::uint32_t value);

}  // namespace dornfel
