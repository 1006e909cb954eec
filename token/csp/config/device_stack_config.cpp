// Reading a path from the device stack's configuration key.
#include "device_stack_config.h"

#include "velk/registry.h"

#include <vector>

namespace csp {

std::optional<std::string> ReadDeviceStackPath(const char* valueName, std::uint32_t capacity) {
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, std::string(kDeviceStackKey).c_str(),
                        VELK_KEY_READ, &key) != VELK_ERROR_SUCCESS)
    return std::nullopt;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::int32_t status = velk_reg_query_value(key, valueName, &type, nullptr, &size);
  std::vector<std::uint8_t> data(size);
  // The stored text may carry its terminator (size counts it) or not.
  const bool fits = status == VELK_ERROR_SUCCESS && type == VELK_REG_SZ && size <= capacity;
  if (fits && size != 0) status = velk_reg_query_value(key, valueName, &type, data.data(), &size);
  velk_reg_close_key(key);
  if (!fits || status != VELK_ERROR_SUCCESS) return std::nullopt;
  std::string text(data.begin(), data.begin() + size);
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (text.empty() || text.size() > capacity - 1) return std::nullopt;
  return text;
}

}  // namespace csp
