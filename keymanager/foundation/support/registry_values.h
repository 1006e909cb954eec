// Reading and writing the key manager's registry values: an owner for an
// open key and typed reads that answer nullopt for a missing value or one
// of another type.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_REGISTRY_VALUES_H
#define TESSMOOR_FOUNDATION_SUPPORT_REGISTRY_VALUES_H

#include "velk/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor {

class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(VELK_HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }
  VELK_HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

  // The key below root in the 32-bit view, opened for reading, or created
  // for writing; an empty owner when that fails.
  static RegKey Open(VELK_HKEY root, const char* subkey);
  static RegKey Create(VELK_HKEY root, const char* subkey);

 private:
  VELK_HKEY key_ = nullptr;
};

// A DWORD value of exactly 4 bytes.
std::optional<uint32_t> ReadDword(VELK_HKEY key, const char* name);
// A string value (REG_SZ or REG_EXPAND_SZ) up to its first NUL; registry
// strings are UTF-8.
std::optional<std::string> ReadString(VELK_HKEY key, const char* name);
// A binary value (REG_BINARY) of 1 to maxSize bytes.
std::optional<std::vector<uint8_t>> ReadBinary(VELK_HKEY key, const char* name, uint32_t maxSize);
// Writes a string value with its terminating NUL; true on success.
bool WriteString(VELK_HKEY key, const char* name, const std::string& text);

}  // namespace tessmoor

#endif
