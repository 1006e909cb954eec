// SIMPLEBLOBs: a session key wrapped under an RSA public key (PKCS#1 type 2,
// little-endian) or an SM2 public key (the token's cipher record), and
// unwrapped with the container's private key.
#pragma once

#include "capi/provider.h"
#include "key_object.h"
#include "prov_context.h"

#include <cstdint>
#include <span>

namespace dornfel {

BOOL ExportSimpleBlob(const ProvContext& context, const KeyObject& key, const KeyObject& wrapping,
                      BYTE* pbData, DWORD* pcbDataLen);
BOOL ImportSimpleBlob(const ProvContext& context, HCRYPTPROV hProv,
                      std::span<const std::uint8_t> blob, const KeyObject* unwrapping,
                      DWORD dwFlags, HCRYPTKEY* phKey);

}  // namespace dornfel
