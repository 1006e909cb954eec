// An open registry key, closed on every path.
#ifndef VELK_TOOLS_CONFIG_SETTINGS_REGISTRY_KEY_H
#define VELK_TOOLS_CONFIG_SETTINGS_REGISTRY_KEY_H

#include <cstdint>

#include "velk/registry.h"

namespace quillset {

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }

  // Opens an existing key of HKLM (32-bit view).
  int32_t open(const char* path, uint32_t access) {
    return velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, path, access | VELK_KEY_WOW64_32KEY, &key_);
  }
  // Opens the key for writing, creating it when missing.
  int32_t create(const char* path) {
    return velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, path,
                               VELK_KEY_ALL_ACCESS | VELK_KEY_WOW64_32KEY, &key_);
  }
  VELK_HKEY get() const { return key_; }

 private:
  VELK_HKEY key_ = nullptr;
};

}  // namespace quillset

#endif
