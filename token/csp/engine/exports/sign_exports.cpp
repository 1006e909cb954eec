// The engine's signature exports. The description is not used.
#include "export_frame.h"
#include "sign_workers.h"

#define DORNFEL_API extern "C" __attribute__((visibility("default")))

DORNFEL_API BOOL KivCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec,
                               LPCWSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                               DWORD* pcbSigLen) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPSignHash_Api(hProv, hHash, dwKeySpec, dwFlags, pbSignature, pcbSigLen);
  });
}

DORNFEL_API BOOL KivCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                      DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR /*szDescription*/,
                                      DWORD dwFlags) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPVerifySignature_Api(hProv, hHash, pbSignature, cbSigLen, hPubKey,
                                             dwFlags);
  });
}
