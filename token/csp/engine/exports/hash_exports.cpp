// The engine's hash exports.
#include "export_frame.h"
#include "hash_workers.h"

// Exports the six hash entry points with C linkage and default visibility. Each forwards its
// arguments unchanged to the matching worker inside RunExport, so the worker runs under the engine
// lock and an exception becomes FALSE with a last error.
#define DORNFEL_API extern "C" __attribute__((visibility("default")))

// hKey is forwarded, but the worker ignores it.
DORNFEL_API BOOL KivCPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                 HCRYPTHASH* phHash) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPCreateHash_Api(hProv, Algid, hKey, dwFlags, phHash); });
}

DORNFEL_API BOOL KivCPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return dornfel::RunExport([&] { return dornfel::KivCPDestroyHash_Api(hProv, hHash); });
}

// The lambdas capture by reference and run before RunExport returns, so the references stay valid.
DORNFEL_API BOOL KivCPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData,
                               DWORD cbDataLen, DWORD dwFlags) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPHashData_Api(hProv, hHash, pbData, cbDataLen, dwFlags); });
}

DORNFEL_API BOOL KivCPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam,
                                   const BYTE* pbData, DWORD dwFlags) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPSetHashParam_Api(hProv, hHash, dwParam, pbData, dwFlags); });
}

DORNFEL_API BOOL KivCPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam,
                                   BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPGetHashParam_Api(hProv, hHash, dwParam, pbData, pdwDataLen, dwFlags);
  });
}

// hUID is the context handle; the worker requires it to be the owner of the hash being duplicated.
DORNFEL_API BOOL KivCPDuplicateHash(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD* pdwReserved,
                                    DWORD dwFlags, HCRYPTHASH* phHash) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPDuplicateHash_Api(hUID, hHash, pdwReserved, dwFlags, phHash);
  });
}
