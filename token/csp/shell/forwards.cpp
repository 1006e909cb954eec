// The 25 provider entry points: each hands its arguments to the engine
// function of the same name. Result and last error pass through untouched;
// CPAcquireContext gives 1 for any non-zero engine result. Without an engine
// or without that entry the call fails with NTE_PROVIDER_DLL_FAIL.
#include "engine_binding.h"

#include "velk/platform.h"

namespace {

BOOL NoEngine() {
  velk_set_last_error(NTE_PROVIDER_DLL_FAIL);
  return FALSE;
}

}  // namespace

extern "C" {

#define GRISHOLT_FORWARD(name, params, args)                  \
  CAPI_PROVIDER_API BOOL CP##name params {                    \
    const auto entry = grisholt::Engine().name;               \
    if (entry == nullptr) return NoEngine();                  \
    return GRISHOLT_RESULT_##name(entry args);                \
  }
#define GRISHOLT_PASS(result) (result)
// Only CPAcquireContext narrows the engine's result to TRUE or FALSE.
#define GRISHOLT_RESULT_AcquireContext(result) ((result) != 0 ? TRUE : FALSE)
#define GRISHOLT_RESULT_ReleaseContext GRISHOLT_PASS
#define GRISHOLT_RESULT_GenKey GRISHOLT_PASS
#define GRISHOLT_RESULT_DeriveKey GRISHOLT_PASS
#define GRISHOLT_RESULT_DestroyKey GRISHOLT_PASS
#define GRISHOLT_RESULT_SetKeyParam GRISHOLT_PASS
#define GRISHOLT_RESULT_GetKeyParam GRISHOLT_PASS
#define GRISHOLT_RESULT_SetProvParam GRISHOLT_PASS
#define GRISHOLT_RESULT_GetProvParam GRISHOLT_PASS
#define GRISHOLT_RESULT_SetHashParam GRISHOLT_PASS
#define GRISHOLT_RESULT_GetHashParam GRISHOLT_PASS
#define GRISHOLT_RESULT_ExportKey GRISHOLT_PASS
#define GRISHOLT_RESULT_ImportKey GRISHOLT_PASS
#define GRISHOLT_RESULT_Encrypt GRISHOLT_PASS
#define GRISHOLT_RESULT_Decrypt GRISHOLT_PASS
#define GRISHOLT_RESULT_CreateHash GRISHOLT_PASS
#define GRISHOLT_RESULT_HashData GRISHOLT_PASS
#define GRISHOLT_RESULT_HashSessionKey GRISHOLT_PASS
#define GRISHOLT_RESULT_SignHash GRISHOLT_PASS
#define GRISHOLT_RESULT_DestroyHash GRISHOLT_PASS
#define GRISHOLT_RESULT_VerifySignature GRISHOLT_PASS
#define GRISHOLT_RESULT_GenRandom GRISHOLT_PASS
#define GRISHOLT_RESULT_GetUserKey GRISHOLT_PASS
#define GRISHOLT_RESULT_DuplicateHash GRISHOLT_PASS
#define GRISHOLT_RESULT_DuplicateKey GRISHOLT_PASS
CAPI_PROVIDER_ENTRIES(GRISHOLT_FORWARD)

}  // extern "C"
