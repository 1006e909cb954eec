// The workers behind the four context entry points. They run under the
// engine lock and report failures through the last error.
#pragma once

#include "capi/provider.h"

namespace dornfel {

BOOL KivCPAcquireContext_Api(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags);
BOOL KivCPReleaseContext_Api(HCRYPTPROV hProv, DWORD dwFlags);
BOOL KivCPGetProvParam_Api(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags);
BOOL KivCPSetProvParam_Api(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

}  // namespace dornfel
