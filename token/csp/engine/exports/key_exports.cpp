// The engine's key exports.
#include "export_frame.h"
#include "key_workers.h"

// Exports the key, random and key-parameter entry points with C linkage and default visibility.
// Each forwards every argument, in the same order, to its worker inside RunExport and returns the
// worker's BOOL as is. Output pointers are handed straight through, so the worker writes the
// caller's handles and lengths directly. The lambdas capture by reference and run synchronously,
// so those pointers stay the caller's own.
#define DORNFEL_API extern "C" __attribute__((visibility("default")))

DORNFEL_API BOOL KivCPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return dornfel::RunExport([&] { return dornfel::KivCPGenKey_Api(hProv, Algid, dwFlags, phKey); });
}

DORNFEL_API BOOL KivCPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPGetUserKey_Api(hProv, dwKeySpec, phUserKey); });
}

DORNFEL_API BOOL KivCPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return dornfel::RunExport([&] { return dornfel::KivCPDestroyKey_Api(hProv, hKey); });
}

// hUID is the context handle, named as in the hash duplicate export.
DORNFEL_API BOOL KivCPDuplicateKey(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved,
                                   DWORD dwFlags, HCRYPTKEY* phKey) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPDuplicateKey_Api(hUID, hKey, pdwReserved, dwFlags, phKey); });
}

// The length comes before the buffer here and is forwarded in that order.
DORNFEL_API BOOL KivCPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer) {
  return dornfel::RunExport([&] { return dornfel::KivCPGenRandom_Api(hProv, cbLen, pbBuffer); });
}

// Both the key to export and hPubKey go to the worker as raw handles; neither is looked up at this
// level.
DORNFEL_API BOOL KivCPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey,
                                DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPExportKey_Api(hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData,
                                       pcbDataLen);
  });
}

// The blob is passed as a pointer and length; nothing is read from it before the worker runs.
DORNFEL_API BOOL KivCPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen,
                                HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPImportKey_Api(hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey);
  });
}

// hBaseData is a hash handle and is forwarded as one.
DORNFEL_API BOOL KivCPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData,
                                DWORD dwFlags, HCRYPTKEY* phKey) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPDeriveKey_Api(hProv, Algid, hBaseData, dwFlags, phKey); });
}

DORNFEL_API BOOL KivCPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey,
                                     DWORD dwFlags) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPHashSessionKey_Api(hProv, hHash, hKey, dwFlags); });
}

DORNFEL_API BOOL KivCPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam,
                                  const BYTE* pbData, DWORD dwFlags) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPSetKeyParam_Api(hProv, hKey, dwParam, pbData, dwFlags); });
}

DORNFEL_API BOOL KivCPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                  DWORD* pdwDataLen, DWORD dwFlags) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPGetKeyParam_Api(hProv, hKey, dwParam, pbData, pdwDataLen, dwFlags);
  });
}
