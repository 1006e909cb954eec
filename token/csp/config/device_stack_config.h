// The device stack's configuration key (kDeviceStackKey under HKLM): the
// paths of the engine ("CSPPath"), the SKF library ("SKFPath") and the dialog library
// ("YlvanePath").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace csp {

inline constexpr std::string_view kDeviceStackKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";

// A REG_SZ value whose text (without its terminator) is at most
// capacity - 1 bytes. A missing key or value, another type, an empty text
// or a longer one all count as missing.
std::optional<std::string> ReadDeviceStackPath(const char* valueName, std::uint32_t capacity);

}  // namespace csp
