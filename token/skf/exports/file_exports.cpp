// The file exports: each a frame over one Kiv_ operation.
#include "file_ops.h"
#include "frame.h"

#include <algorithm>

using pemberx::ExportNames;

namespace {
// All six take the application handle, and each operation name in the error line matches its
// export.
constexpr ExportNames kCreateFile{"SKF_CreateFile", "hApplication", "Kiv_CreateFile"};
constexpr ExportNames kDeleteFile{"SKF_DeleteFile", "hApplication", "Kiv_DeleteFile"};
constexpr ExportNames kEnumFiles{"SKF_EnumFiles", "hApplication", "Kiv_EnumFiles"};
constexpr ExportNames kGetFileInfo{"SKF_GetFileInfo", "hApplication", "Kiv_GetFileInfo"};
constexpr ExportNames kReadFile{"SKF_ReadFile", "hApplication", "Kiv_ReadFile"};
constexpr ExportNames kWriteFile{"SKF_WriteFile", "hApplication", "Kiv_WriteFile"};

// GetFileInfo copies the whole name array from its own record into the caller's, so the two arrays
// must be the same size.
static_assert(sizeof(KivFileInfo::FileName) == sizeof(FILEATTRIBUTE::FileName));
}  // namespace

extern "C" {

// Create, Delete and Write are on CountTokenChange's list, so they bump the changes counter on any
// result once the mutex was held. Enum, GetFileInfo and Read are not on it.
SKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                             ULONG ulReadRights, ULONG ulWriteRights) {
  return pemberx::HandleFrame<KivApplication>(kCreateFile, hApplication, [&](KivApplication& app) {
    return Kiv_CreateFile(app, szFileName, ulFileSize, ulReadRights, ulWriteRights);
  });
}

SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return pemberx::HandleFrame<KivApplication>(kDeleteFile, hApplication, [&](KivApplication& app) {
    return Kiv_DeleteFile(app, szFileName);
  });
}

SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return pemberx::HandleFrame<KivApplication>(kEnumFiles, hApplication, [&](KivApplication& app) {
    return Kiv_EnumFiles(app, szFileList, pulSize);
  });
}

SKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                              FILEATTRIBUTE* pFileInfo) {
  return pemberx::HandleFrame<KivApplication>(kGetFileInfo, hApplication, [&](KivApplication& app) {
    // The operation fills a local record instead of the caller's FILEATTRIBUTE, and its fields are
    // then copied across one by one.
    KivFileInfo info;
    // A null pFileInfo is passed on as null rather than as the local record's address.
    const ULONG rv = Kiv_GetFileInfo(app, szFileName, pFileInfo != nullptr ? &info : nullptr);
    // On failure the caller's record is left untouched.
    if (rv != SAR_OK) return rv;
    std::copy(std::begin(info.FileName), std::end(info.FileName), pFileInfo->FileName);
    pFileInfo->FileSize = info.FileSize;
    pFileInfo->ReadRights = info.ReadRights;
    pFileInfo->WriteRights = info.WriteRights;
    return ULONG{SAR_OK};
  });
}

// The offset, the size and both output pointers go to the operation as given.
SKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return pemberx::HandleFrame<KivApplication>(kReadFile, hApplication, [&](KivApplication& app) {
    return Kiv_ReadFile(app, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  });
}

// The offset and data go through as given, and the write is counted as a token change.
SKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                            BYTE* pbData, ULONG ulSize) {
  return pemberx::HandleFrame<KivApplication>(kWriteFile, hApplication, [&](KivApplication& app) {
    return Kiv_WriteFile(app, szFileName, ulOffset, pbData, ulSize);
  });
}

}  // extern "C"
