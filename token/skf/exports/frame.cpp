#include "frame.h"

#include "kiv_log.h"

#include <string>

namespace pemberx {

void LogExportLine(int level, const ExportNames& names, std::string_view suffix,
                   std::uint32_t value) {
  std::string line;
  line.reserve(names.exportName.size() + suffix.size());
  line += names.exportName;
  line += suffix;
  Kiv_Log(level, __FILE__, __LINE__, line, value);
}

HandleUse UseHandle(const ExportNames& names, void* handle, KindMask kinds, bool forClose) {
  if (handle == nullptr) {
    std::string suffix = ". ";
    suffix += names.handleParam;
    suffix += " == NULL";
    LogExportLine(kivlog::kError, names, suffix, 0);
    return {};
  }
  HandleUse use = forClose ? HandleUse::TakeForClose(handle, kinds) : HandleUse::Take(handle, kinds);
  if (!use) {
    std::string suffix = ". ";
    suffix += names.handleParam;
    suffix += " is no valid handle";
    LogExportLine(kivlog::kError, names, suffix, 0);
  }
  return use;
}

}  // namespace pemberx
