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

bool CheckHandle(const ExportNames& names, void* handle, KindMask kinds, FramedHandle& out) {
  if (handle == nullptr) {
    std::string suffix = ". ";
    suffix += names.handleParam;
    suffix += " == NULL";
    LogExportLine(kivlog::kError, names, suffix, 0);
    return false;
  }
  std::optional<HandleKind> kind = FindHandleKind(handle);
  KivDevice* device = kind && (kinds & MaskOf(*kind)) != 0 ? DeviceOfHandle(handle, *kind) : nullptr;
  if (device == nullptr) {
    std::string suffix = ". ";
    suffix += names.handleParam;
    suffix += " is no valid handle";
    LogExportLine(kivlog::kError, names, suffix, 0);
    return false;
  }
  out.record = handle;
  out.kind = *kind;
  out.device = device;
  return true;
}

}  // namespace pemberx
