// The workers behind the key entry points built so far: generation, the
// user keys, destruction and duplication, random bytes, and public-key
// blobs out and in. They run under the engine lock and report failures
// through the last error.
#pragma once

#include "capi/provider.h"

namespace dornfel {

BOOL KivCPGenKey_Api(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL KivCPGetUserKey_Api(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL KivCPDestroyKey_Api(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL KivCPDuplicateKey_Api(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                           HCRYPTKEY* phKey);
BOOL KivCPGenRandom_Api(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer);
BOOL KivCPExportKey_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                        DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen);
BOOL KivCPDeriveKey_Api(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                        HCRYPTKEY* phKey);
// Feeds a session key's bytes to a hash (kept here: hashes know no keys).
BOOL KivCPHashSessionKey_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL KivCPSetKeyParam_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                          DWORD dwFlags);
BOOL KivCPGetKeyParam_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                          DWORD* pdwDataLen, DWORD dwFlags);
BOOL KivCPImportKey_Api(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                        DWORD dwFlags, HCRYPTKEY* phKey);

}  // namespace dornfel
