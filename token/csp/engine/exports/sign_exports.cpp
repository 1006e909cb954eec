// The engine's signature and cipher exports. The description is not used.
#include "export_frame.h"
#include "cipher_workers.h"
#include "sign_workers.h"

// Exports signing, verification, encryption and decryption with C linkage and default visibility.
// Each forwards to its worker inside RunExport.
#define DORNFEL_API extern "C" __attribute__((visibility("default")))

DORNFEL_API BOOL KivCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec,
                               LPCWSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                               DWORD* pcbSigLen) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPSignHash_Api(hProv, hHash, dwKeySpec, dwFlags, pbSignature, pcbSigLen);
  });
}

// hPubKey is forwarded as a handle; any check of it is left to the worker.
DORNFEL_API BOOL KivCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                      DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR /*szDescription*/,
                                      DWORD dwFlags) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPVerifySignature_Api(hProv, hHash, pbSignature, cbSigLen, hPubKey,
                                             dwFlags);
  });
}

// cbBufLen, the capacity of pbData, is forwarded alongside the in/out data length; Decrypt takes
// no such capacity.
DORNFEL_API BOOL KivCPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                              DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPEncrypt_Api(hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen,
                                     cbBufLen);
  });
}

DORNFEL_API BOOL KivCPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                              DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPDecrypt_Api(hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen);
  });
}
