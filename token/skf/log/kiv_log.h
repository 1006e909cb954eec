// Pemberx's trace log, "C:\kivlog\kivskflog.log" under the system root.
// Written only when the folder exists; one record per call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kivlog {
enum Level : int { kFatal = 1, kError = 2, kWarn = 3, kDebug = 4 };
}  // namespace kivlog

// Writes one record; always returns 0.
int Kiv_Log(int level, const char* sourceFile, int sourceLine, std::string_view message,
            std::uint32_t value);
// Writes the title and a hexadecimal dump of `data` as one record (nothing
// for more than 8192 bytes); always returns 0. Never pass secrets: log their
// length with Kiv_Log instead.
int Kiv_LogHex(int level, const char* sourceFile, int sourceLine, std::string_view title,
               std::span<const std::uint8_t> data, std::uint32_t value);

#define KIV_LOG_DEBUG(message, value) ::Kiv_Log(::kivlog::kDebug, __FILE__, __LINE__, (message), (value))
#define KIV_LOG_ERROR(message, value) ::Kiv_Log(::kivlog::kError, __FILE__, __LINE__, (message), (value))
