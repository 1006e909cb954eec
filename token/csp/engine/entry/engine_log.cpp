/*
 * Passes each engine record unchanged to the log module's writer, under the engine's own log
 * instance.
 */
#include "engine_log.h"

#include "log_variant.h"

namespace dornfel {

void EngineLog(LogLevel level, const char* unit, int line, std::string_view message,
               std::uint32_t value) {
  kivlog::Write(kivlog::kCspEngineLog, level, unit, line, message, value);
}

}  // namespace dornfel
