// A certificate put into the ROOT store of the fuzz target's private root,
// so that chains a target's seeds were made with end in a trusted root.
#pragma once

#include "velk/certstore.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace fuzzinput {

inline void AddToRootStore(std::span<const uint8_t> der) {
  const velk_cert_context* context = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
  VELK_HCERTSTORE store = velk_cert_open_system_store("ROOT", 0);
  if (context == nullptr || store == nullptr ||
      velk_cert_add_to_store(store, context, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 1)
    abort();
  velk_cert_close_store(store);
  velk_cert_free(context);
}

}  // namespace fuzzinput
