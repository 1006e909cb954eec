// The engine's own instance of the device libraries' log module:
// "C:\kivlog\kivcsplog.log", every level, written only when its folder
// exists. Records name a source unit ("Dornfel", "KivCspHelp_Dev", ...)
// in place of a file. Never pass PINs or key bytes: lengths only.
#pragma once

#include <cstdint>
#include <string_view>

namespace dornfel {

enum LogLevel : int { kLogFatal = 1, kLogError = 2, kLogWarn = 3, kLogDebug = 4 };

void EngineLog(LogLevel level, const char* unit, int line, std::string_view message,
               std::uint32_t value = 0);

}  // namespace dornfel
