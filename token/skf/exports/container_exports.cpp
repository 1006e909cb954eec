// The container and certificate exports: each a frame over one Kiv_
// operation.
#include "container_ops.h"
#include "frame.h"

#include <cstring>
#include <string>

using pemberx::ExportNames;

namespace {
// Each triple gives the export's name, the name of its handle parameter and the name of the
// operation, in that order.
constexpr ExportNames kCreateContainer{"SKF_CreateContainer", "hApplication", "Kiv_CreateContainer"};
constexpr ExportNames kDeleteContainer{"SKF_DeleteContainer", "hApplication", "Kiv_DeleteContainer"};
constexpr ExportNames kOpenContainer{"SKF_OpenContainer", "hApplication", "Kiv_OpenContainer"};
constexpr ExportNames kCloseContainer{"SKF_CloseContainer", "hContainer", "Kiv_CloseContainer"};
constexpr ExportNames kEnumContainer{"SKF_EnumContainer", "hApplication", "Kiv_EnumContainer"};
constexpr ExportNames kGetContainerType{"SKF_GetContainerType", "hContainer", "Kiv_GetContainerType"};
constexpr ExportNames kGetContainerInfo{"SKF_GetContainerInfo", "hContainer", "Kiv_GetContainerInfo"};
constexpr ExportNames kImportCertificate{"SKF_ImportCertificate", "hContainer", "Kiv_ImportCertificate"};
constexpr ExportNames kExportCertificate{"SKF_ExportCertificate", "hContainer", "Kiv_ExportCertificate"};

// DEBUG "<export><text> <name>"; a name is read no further than a
// container name can reach.
void LogContainerName(const ExportNames& names, std::string_view text, const char* name) {
  // With a NULL name only the text is logged. strnlen stops at 64 bytes, so a name without a
  // terminating NUL within them is cut there and not read further. The value sent with the line is
  // always 0.
  std::string suffix(text);
  if (name != nullptr) {
    suffix += ' ';
    suffix.append(name, ::strnlen(name, 64));
  }
  pemberx::LogExportLine(kivlog::kDebug, names, suffix, 0);
}
}  // namespace

extern "C" {

// phContainer is passed on as a KivContainer** slot, so the record pointer the operation stores
// there reaches the caller as its HCONTAINER.
SKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer) {
  return pemberx::HandleFrame<KivApplication>(kCreateContainer, hApplication, [&](KivApplication& app) {
    return Kiv_CreateContainer(app, szContainerName,
                               reinterpret_cast<KivContainer**>(phContainer));
  });
}

SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return pemberx::HandleFrame<KivApplication>(kDeleteContainer, hApplication, [&](KivApplication& app) {
    // The name is logged before the operation runs, so it appears whatever the result.
    LogContainerName(kDeleteContainer, " containername", szContainerName);
    return Kiv_DeleteContainer(app, szContainerName);
  });
}

SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                HCONTAINER* phContainer) {
  return pemberx::HandleFrame<KivApplication>(kOpenContainer, hApplication, [&](KivApplication& app) {
    const ULONG rv = Kiv_OpenContainer(app, szContainerName,
                                       reinterpret_cast<KivContainer**>(phContainer));
    // Logged only after a successful open.
    if (rv == SAR_OK) LogContainerName(kOpenContainer, ". containtername", szContainerName);
    return rv;
  });
}

// Unlike SKF_CloseApplication, this sends the close operation, and its result is what the caller
// gets.
SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  // The record goes whatever the card answered, once the mutex was left.
  return pemberx::RunCloseFrame<pemberx::kMaskOf<KivContainer>>(
      kCloseContainer, hContainer, [](pemberx::FramedHandle& framed) {
        return Kiv_CloseContainer(*static_cast<KivContainer*>(framed.record));
      });
}

SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                ULONG* pulSize) {
  // The name buffer and its size pointer go through unchanged; any sizing is left to the
  // operation.
  return pemberx::HandleFrame<KivApplication>(kEnumContainer, hApplication, [&](KivApplication& app) {
    return Kiv_EnumContainer(app, szContainerName, pulSize);
  });
}

SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return pemberx::HandleFrame<KivContainer>(kGetContainerType, hContainer, [&](KivContainer& container) {
    return Kiv_GetContainerType(container, pulContainerType);
  });
}

SKF_API ULONG SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbInfo) {
  return pemberx::HandleFrame<KivContainer>(kGetContainerInfo, hContainer, [&](KivContainer& container) {
    return Kiv_GetContainerInfo(container, pbInfo);
  });
}

SKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG ulCertLen) {
  // The BOOL is converted as it stands, so any nonzero value reaches the operation unchanged and
  // is not folded to 1.
  return pemberx::HandleFrame<KivContainer>(kImportCertificate, hContainer, [&](KivContainer& container) {
    return Kiv_ImportCertificate(container, static_cast<std::uint32_t>(bSignFlag), pbCert,
                                 ulCertLen);
  });
}

SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG* pulCertLen) {
  // Same flag conversion as SKF_ImportCertificate. The certificate buffer and its length pointer
  // go through unchanged.
  return pemberx::HandleFrame<KivContainer>(kExportCertificate, hContainer, [&](KivContainer& container) {
    return Kiv_ExportCertificate(container, static_cast<std::uint32_t>(bSignFlag), pbCert,
                                 pulCertLen);
  });
}

}  // extern "C"
