// Loading Pemberx by its configured path and binding its exports by name.
#include "skf_binding.h"

#include "velk/platform.h"
#include "velk/registry.h"

#include <array>
#include <cstring>

namespace halvex {

// The table is a function-local static, built on first use and kept for the process; binding,
// freeing and every skfCall reach the one instance through here.
SKF_FUNCTION_LIST& skfFunctionList() {
  static SKF_FUNCTION_LIST list;
  return list;
}

// Function-local statics, so each counter starts at 0 on first use; skfCall adds to them after SKF
// calls.
std::atomic<uint64_t>& deviceRemovals() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::atomic<uint64_t>& loginRefusals() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::atomic<uint64_t>& containerChanges() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Opens the key read-only in the 32-bit registry view; on success `size` comes back as the number
// of bytes stored.
int CII_ReadSKFPath(std::span<char, 512> path) {
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey,
                        VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &key) != VELK_ERROR_SUCCESS) {
    return -1;
  }
  // Zeroed first, so a stored value shorter than the buffer is NUL-terminated even when it carries
  // no terminator of its own.
  std::memset(path.data(), 0, path.size());
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(path.size());
  const int32_t rc = velk_reg_query_value(key, kSkfPathValue, &type,
                                          reinterpret_cast<uint8_t*>(path.data()), &size);
  // Closed before the checks, so the key is released on both the success and the refusal path.
  velk_reg_close_key(key);
  // The last byte stays NUL: a value that fills all 512 bytes is refused.
  if (rc != VELK_ERROR_SUCCESS || size >= path.size() || path[0] == '\0') {
    // The buffer is wiped again on refusal, so a caller never sees part of a path.
    std::memset(path.data(), 0, path.size());
    return -1;
  }
  return 0;
}

void CII_BindSKFFunctions() {
  SKF_FUNCTION_LIST& list = skfFunctionList();
  // A second call while the module is loaded keeps the existing table as it is.
  if (list.module.load() != nullptr) return;
  std::array<char, 512> path{};
  if (CII_ReadSKFPath(path) != 0) return;
  void* module = velk_library_load(path.data());
  if (module == nullptr) return;
// Expanded once per name in HALVEX_SKF_FUNCTIONS: each slot gets the symbol looked up by that
// name, cast to the slot's own prototype type.
#define HALVEX_SKF_BIND(name) \
  list.name = reinterpret_cast<decltype(&::name)>(velk_library_symbol(module, #name));
  // All slots are written before the module is stored with release order; this pairs with the
  // acquire load in skfFunction, so a caller that sees the module also sees the filled slots.
  HALVEX_SKF_FUNCTIONS(HALVEX_SKF_BIND)
#undef HALVEX_SKF_BIND
  list.module.store(module, std::memory_order_release);
}

void CII_FreeSKFLibrary() {
  SKF_FUNCTION_LIST& list = skfFunctionList();
  // The exchange takes the handle and nulls it in one step: of two concurrent callers only one
  // gets the handle and frees it, and skfFunction returns null from this point on.
  void* module = list.module.exchange(nullptr);
  if (module == nullptr) return;
  // The slots are cleared too, so nothing can reach the freed code.
#define HALVEX_SKF_CLEAR(name) list.name = nullptr;
  HALVEX_SKF_FUNCTIONS(HALVEX_SKF_CLEAR)
#undef HALVEX_SKF_CLEAR
  velk_library_free(module);
}

}  // namespace halvex
