// The workers behind the hash entry points. They run under the engine lock
// and report failures through the last error.
#pragma once

#include "capi/provider.h"

namespace dornfel {

BOOL KivCPCreateHash_Api(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                         HCRYPTHASH* phHash);
BOOL KivCPDestroyHash_Api(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL KivCPHashData_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                       DWORD dwFlags);
BOOL KivCPSetHashParam_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                           DWORD dwFlags);
BOOL KivCPGetHashParam_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                           DWORD* pdwDataLen, DWORD dwFlags);
BOOL KivCPDuplicateHash_Api(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                            HCRYPTHASH* phHash);

}  // namespace dornfel
