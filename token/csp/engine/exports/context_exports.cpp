// The engine's context exports.
#include "context_workers.h"
#include "engine_log.h"
#include "export_frame.h"

// Exports the four context entry points with C linkage and default visibility. Each runs its
// worker inside RunExport, so the engine lock is held and the libraries are loaded before the
// worker starts.
#define DORNFEL_API extern "C" __attribute__((visibility("default")))

namespace {
constexpr char kUnit[] = "Dornfel";
}

// The VTable argument is dropped; only the handle pointer, container name and flags reach the
// worker.
DORNFEL_API BOOL KivCPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                     PVTableProvStruc /*pVTable*/) {
  // The begin record is written before RunExport, outside the engine lock.
  dornfel::EngineLog(dornfel::kLogDebug, kUnit, __LINE__, "KivCPAcquireContext-->begin", 0);
  return dornfel::RunExport([&] {
    const BOOL result = dornfel::KivCPAcquireContext_Api(phProv, szContainer, dwFlags);
    // The end record is written only on success, so a failed acquire leaves just the begin record.
    if (result)
      dornfel::EngineLog(dornfel::kLogDebug, kUnit, __LINE__, "KivCPAcquireContext-->end",
                         static_cast<std::uint32_t>(result));
    return result;
  });
}

DORNFEL_API BOOL KivCPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  dornfel::EngineLog(dornfel::kLogDebug, kUnit, __LINE__, "KivCPReleaseContext-->begin", 0);
  const BOOL result =
      dornfel::RunExport([&] { return dornfel::KivCPReleaseContext_Api(hProv, dwFlags); });
  // Release logs its end whatever the result.
  dornfel::EngineLog(dornfel::kLogDebug, kUnit, __LINE__, "KivCPReleaseContext-->end", 0);
  return result;
}

DORNFEL_API BOOL KivCPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwFlags) {
  return dornfel::RunExport([&] {
    return dornfel::KivCPGetProvParam_Api(hProv, dwParam, pbData, pdwDataLen, dwFlags);
  });
}

DORNFEL_API BOOL KivCPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags) {
  return dornfel::RunExport(
      [&] { return dornfel::KivCPSetProvParam_Api(hProv, dwParam, pbData, dwFlags); });
}
