// The file operations behind the file exports. Every file is named by its
// application's AppID and its name (1 to 32 bytes, SAR_INDATALENERR
// otherwise); pointer arguments but the list buffer of an enumeration must
// be given (SAR_INVALIDPARAMERR otherwise). Nothing is sent for a refused
// argument.
#pragma once

#include "handles.h"

#include <cstdint>

// What the card tells of a file, with its name NUL-padded.
struct KivFileInfo {
  char FileName[32] = {};
  std::uint32_t FileSize = 0;
  std::uint32_t ReadRights = 0;
  std::uint32_t WriteRights = 0;
};

std::uint32_t Kiv_CreateFile(KivApplication& app, const char* szFileName,
                             std::uint32_t ulFileSize, std::uint32_t ulReadRights,
                             std::uint32_t ulWriteRights);
std::uint32_t Kiv_DeleteFile(KivApplication& app, const char* szFileName);
// The file names as a multi-string into szFileList (NULL: length only) and
// its length into *pulSize.
std::uint32_t Kiv_EnumFiles(KivApplication& app, char* szFileList, std::uint32_t* pulSize);
std::uint32_t Kiv_GetFileInfo(KivApplication& app, const char* szFileName, KivFileInfo* pFileInfo);
// Reads up to ulSize bytes from ulOffset into pbOutData in as many
// commands as the exchange limit asks for, at increasing offsets; stops early at the end of the file. *pulOutLen gets
// the count read; it states pbOutData's capacity, and more bytes read
// than that give SAR_BUFFER_TOO_SMALL with their count, nothing written.
// Offsets and sizes of 65536 or more are refused.
std::uint32_t Kiv_ReadFile(KivApplication& app, const char* szFileName, std::uint32_t ulOffset,
                           std::uint32_t ulSize, std::uint8_t* pbOutData,
                           std::uint32_t* pulOutLen);
// Writes ulSize bytes at ulOffset in as many commands as the command
// buffer asks for, at increasing offsets. The written range must end
// within the 16-bit offsets (offset + size at most 65536).
std::uint32_t Kiv_WriteFile(KivApplication& app, const char* szFileName, std::uint32_t ulOffset,
                            const std::uint8_t* pbData, std::uint32_t ulSize);
