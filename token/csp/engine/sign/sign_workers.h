// Signing and verification of a finished hash with the container's keys
// or an imported public key. They run under the engine lock and report
// failures through the last error.
#pragma once

#include "capi/provider.h"

namespace dornfel {

BOOL KivCPSignHash_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pcbSigLen);
BOOL KivCPVerifySignature_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                              DWORD cbSigLen, HCRYPTKEY hPubKey, DWORD dwFlags);

}  // namespace dornfel
