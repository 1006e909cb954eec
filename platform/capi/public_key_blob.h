// PUBLICKEYBLOB <-> DER SubjectPublicKeyInfo, on OpenSSL.
//   RSA: BLOBHEADER, "RSA1", bit length, exponent, modulus little-endian.
//   SM2: BLOBHEADER, "ECC1", coordinate length 32, 0, X, Y (big-endian).
#pragma once

#include "capi/provider.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velk::capi {

using Bytes = std::vector<std::uint8_t>;

// Empty for a blob that is not one of the two layouts above, exactly sized.
std::optional<Bytes> SpkiFromPublicKeyBlob(std::span<const std::uint8_t> blob);
// RSA keys get CALG_RSA_KEYX, SM2 keys CALG_SM2_SIGN; empty for anything else.
std::optional<Bytes> PublicKeyBlobFromSpki(std::span<const std::uint8_t> der);

}  // namespace velk::capi
