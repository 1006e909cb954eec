// The engine that the shell forwards to: loaded once, on the first entry
// point called, from the path in "CSPPath", its 25 KivCP... functions bound
// by name; freed when the shell is unloaded.
#pragma once

#include "capi/provider.h"

namespace grisholt {

struct EngineEntries {
#define GRISHOLT_ENGINE_FIELD(name, params, args) PFN_CP##name name = nullptr;
  CAPI_PROVIDER_ENTRIES(GRISHOLT_ENGINE_FIELD)
#undef GRISHOLT_ENGINE_FIELD
};

// The bound entries; every pointer is empty when no engine could be loaded.
const EngineEntries& Engine();

}  // namespace grisholt
