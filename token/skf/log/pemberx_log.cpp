// Pemberx's instance of the log module.
#include "kiv_log.h"
#include "log_variant.h"

// Ties the shared writer to kSkfLog: records go to kivskflog.log, levels 1 to 4 only
// (upToThreshold with threshold 4), hex dumps allowed.
int Kiv_Log(int level, const char* sourceFile, int sourceLine, std::string_view message,
            std::uint32_t value) {
  return kivlog::Write(kivlog::kSkfLog, level, sourceFile, sourceLine, message, value);
}

int Kiv_LogHex(int level, const char* sourceFile, int sourceLine, std::string_view title,
               std::span<const std::uint8_t> data, std::uint32_t value) {
  return kivlog::WriteHex(kivlog::kSkfLog, level, sourceFile, sourceLine, title, data, value);
}
