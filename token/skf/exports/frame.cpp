/*
 * Logging, change counting and handle checking for the SKF export frames. LogExportLine writes
 * "<export><suffix>" with a value through Kiv_Log. CountTokenChange bumps a host-wide counter for
 * exports on a fixed list. UseHandle turns a raw handle into a HandleUse and logs why a handle was
 * refused.
 */
#include "frame.h"

#include "kiv_log.h"

#include "velk/platform.h"

#include <algorithm>
#include <array>
#include <string>

namespace pemberx {

void LogExportLine(int level, const ExportNames& names, std::string_view suffix,
                   std::uint32_t value) {
  std::string line;
  // Reserving both lengths up front lets the two appends allocate at most once.
  line.reserve(names.exportName.size() + suffix.size());
  line += names.exportName;
  line += suffix;
  Kiv_Log(level, __FILE__, __LINE__, line, value);
}

void CountTokenChange(const ExportNames& names) {
  // Matching is by exact export name, so an export left out never counts. The size 16 must stay
  // equal to the number of names.
  static constexpr std::array<std::string_view, 16> kChanging = {
      "SKF_CreateApplication", "SKF_DeleteApplication", "SKF_CreateContainer",
      "SKF_DeleteContainer",   "SKF_GenRSAKeyPair",     "SKF_GenRSAKeyPairEx",
      "SKF_GenECCKeyPair",     "SKF_GenECCKeyPairEx",   "SKF_ImportRSAKeyPair",
      "SKF_ImportRSAKeyPairEx", "SKF_ImportECCKeyPair", "SKF_ImportECCKeyPairEx",
      "SKF_ImportCertificate", "SKF_CreateFile",        "SKF_DeleteFile",
      "SKF_WriteFile"};
  if (std::find(kChanging.begin(), kChanging.end(), names.exportName) != kChanging.end()) {
    velk_shared_counter_add(kChangesCounter);
  }
}

HandleUse UseHandle(const ExportNames& names, void* handle, KindMask kinds, bool forClose) {
  // A null handle is refused before HandleUse is asked and is logged as "<export>. <param> ==
  // NULL".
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
