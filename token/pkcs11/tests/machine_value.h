// Writing the machine part of the registry, as an installer does, for the
// tests and benchmarks that run Halvex against emulated tokens.
#pragma once

#include "velk/registry.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvextest {

// Writes one string or binary value under HKLM; false when it cannot.
inline bool setMachineValue(const char* key, const char* name, uint32_t type, const void* data,
                            uint32_t size) {
  VELK_HKEY h = nullptr;
  if (velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, key, VELK_KEY_ALL_ACCESS, &h) != 0) return false;
  const bool ok =
      velk_reg_set_value(h, name, type, static_cast<const uint8_t*>(data), size) == 0;
  velk_reg_close_key(h);
  return ok;
}

// The same for a text.
inline bool setMachineText(const char* key, const char* name, const std::string& text) {
  return setMachineValue(key, name, VELK_REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// A string value under HKLM; none when it is not there.
inline std::optional<std::string> machineText(const char* key, const char* name) {
  VELK_HKEY h = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, key, VELK_KEY_READ, &h) != 0) return std::nullopt;
  std::string text(1024, '\0');
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(text.size());
  const int32_t rc =
      velk_reg_query_value(h, name, &type, reinterpret_cast<uint8_t*>(text.data()), &size);
  velk_reg_close_key(h);
  if (rc != 0 || type != VELK_REG_SZ || size == 0) return std::nullopt;
  text.resize(size - 1);
  return text;
}

}  // namespace halvextest
