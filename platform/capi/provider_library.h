// A provider library bound by name: its 25 CP... entry points. Libraries
// are loaded once per path and kept for the life of the process, as the
// system's CryptoAPI keeps a provider loaded once it was used.
#pragma once

#include "capi/provider.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velk::capi {

struct Provider {
  std::string name;  // the registered provider name
  DWORD type = 0;
#define VELK_CAPI_FIELD(name, params, args) PFN_CP##name name = nullptr;
  CAPI_PROVIDER_ENTRIES(VELK_CAPI_FIELD)
#undef VELK_CAPI_FIELD
};

struct ProviderLookup {
  std::uint32_t error = 0;  // 0, or the NTE_ code of the failure
  std::shared_ptr<const Provider> provider;
};

// Finds the provider registered as `name` with type `type` and binds it.
ProviderLookup FindProvider(const char* name, DWORD type);

}  // namespace velk::capi
