// Encryption and decryption with session keys (on the token, key loaded
// per call), public keys (the token's external-key operations) and the
// container's private keys. They run under the engine lock and report
// failures through the last error.
#pragma once

#include "capi/provider.h"

namespace dornfel {

BOOL KivCPEncrypt_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                      DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen);
BOOL KivCPDecrypt_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                      DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

}  // namespace dornfel
