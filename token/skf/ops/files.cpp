// Creating, listing, describing, reading, writing and deleting files.
#include "file_ops.h"

#include "caller_buffer.h"
#include "caller_text.h"
#include "card_refs.h"
#include "cos/byte_order.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "kiv_log.h"
#include "name_lists.h"
#include "skf/skf_results.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <string>
#include <span>

namespace {

using pemberx::CheckCallerText;
using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// File offsets and sizes travel as 16-bit values.
constexpr std::uint32_t kOffsetLimit = 0x10000;
// One read answer: the exchange limit less the status word.
constexpr std::uint32_t kReadChunk = static_cast<std::uint32_t>(pemberx::kReceiveLimit) - 2;
// One write's command data: AppID, offset, name length, data length (2
// each), the name and the data.
constexpr std::uint32_t kWriteDataLimit = 4096;
// These are the four two-byte fields of a write. Together with the name they are taken out of
// kWriteDataLimit, so a 10-byte name leaves 4096 - 8 - 10 = 4078 data bytes per command.
constexpr std::uint32_t kWriteFields = 8;
// The answer holds file size, read rights and write rights, four little-endian bytes each.
constexpr std::size_t kFileInfoAnswer = 12;
// This is room for the answer; only its first 12 bytes are read.
constexpr std::size_t kFileInfoBuffer = 1024;
// The status word of a read that starts at or behind the end of the file.
constexpr std::uint32_t kSwReadRange = 0x6E01;

pemberx::CardHandle CardOf(const KivApplication& app) { return app.pDev->hCard; }

// The name must be 1 to kMaxFileNameLen bytes. On SAR_OK, `name` views the caller's text; errors
// are logged under the operation's name.
std::uint32_t FileName(const char* szFileName, std::string_view operation,
                       std::string_view& name) {
  return CheckCallerText(szFileName, 1, pemberx::kMaxFileNameLen,
                         std::string(operation) + ". szFileName", name);
}

}  // namespace

// Size and rights go to the card unchecked. Its status word is mapped through the create-file
// table.
std::uint32_t Kiv_CreateFile(KivApplication& app, const char* szFileName,
                             std::uint32_t ulFileSize, std::uint32_t ulReadRights,
                             std::uint32_t ulWriteRights) {
  KIV_LOG_DEBUG("Kiv_CreateFile begin.", 0);
  std::string_view name;
  if (std::uint32_t rv = FileName(szFileName, "Kiv_CreateFile", name); rv != SAR_OK) return rv;
  if (const std::uint32_t sw = pemberx::COS_CreateFile(CardOf(app), pemberx::AppIdOf(app), name, ulFileSize,
                                                       ulReadRights, ulWriteRights);
      sw != 0) {
    return CommandFailure(cmd::kCreateFile, StatusTable::createFile, sw);
  }
  KIV_LOG_DEBUG("Kiv_CreateFile end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_DeleteFile(KivApplication& app, const char* szFileName) {
  KIV_LOG_DEBUG("Kiv_DeleteFile begin.", 0);
  std::string_view name;
  if (std::uint32_t rv = FileName(szFileName, "Kiv_DeleteFile", name); rv != SAR_OK) return rv;
  // A failed deletion is mapped through the file-access table.
  if (const std::uint32_t sw = pemberx::COS_DeleteFile(CardOf(app), pemberx::AppIdOf(app), name); sw != 0) {
    return CommandFailure(cmd::kDeleteFile, StatusTable::fileAccess, sw);
  }
  KIV_LOG_DEBUG("Kiv_DeleteFile end.", 0);
  return SAR_OK;
}

// Only pulSize is required here. A NULL szFileList, the length-only case, is left to ListNames,
// which receives the card's enumeration as a callback.
std::uint32_t Kiv_EnumFiles(KivApplication& app, char* szFileList, std::uint32_t* pulSize) {
  KIV_LOG_DEBUG("Kiv_EnumFiles begin.", 0);
  if (pulSize == nullptr) {
    KIV_LOG_ERROR("Kiv_EnumFiles. pulSize == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::uint32_t rv = pemberx::ListNames(
      cmd::kEnumFile, StatusTable::enumeration,
      [&](pemberx::Out out, std::uint32_t& outLen) {
        return pemberx::COS_EnumFile(CardOf(app), pemberx::AppIdOf(app), out, outLen);
      },
      szFileList, pulSize, "Kiv_EnumFiles szFileList == NULL.");
  if (rv != SAR_OK) return rv;
  KIV_LOG_DEBUG("Kiv_EnumFiles end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GetFileInfo(KivApplication& app, const char* szFileName,
                              KivFileInfo* pFileInfo) {
  KIV_LOG_DEBUG("Kiv_GetFileInfo begin.", 0);
  // pFileInfo is checked before the name, so when both are faulty the NULL is what gets reported.
  if (pFileInfo == nullptr) {
    KIV_LOG_ERROR("Kiv_GetFileInfo. pFileInfo == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = FileName(szFileName, "Kiv_GetFileInfo", name); rv != SAR_OK) return rv;
  std::array<std::uint8_t, kFileInfoBuffer> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_GetFileInfo(CardOf(app), pemberx::AppIdOf(app), name, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGetFileInfo, StatusTable::fileAccess, sw);
  }
  // Fewer than 12 bytes cannot hold the three fields, so this gives SAR_CARD_STATUS_ERR and leaves
  // pFileInfo untouched.
  if (answerLen < kFileInfoAnswer) {
    KIV_LOG_ERROR("COS_GetFileInfo. answer length", answerLen);
    return SAR_CARD_STATUS_ERR;
  }
  // The info is filled locally and copied out in one step, so pFileInfo changes only on success.
  // The name comes from the caller, not the card, and a 32-byte name has no NUL.
  KivFileInfo info;
  std::copy(name.begin(), name.end(), info.FileName);
  const std::span<const std::uint8_t> fields(answer);
  info.FileSize = pemberx::ReadUInt32LE(fields.subspan<0, 4>());
  info.ReadRights = pemberx::ReadUInt32LE(fields.subspan<4, 4>());
  info.WriteRights = pemberx::ReadUInt32LE(fields.subspan<8, 4>());
  *pFileInfo = info;
  KIV_LOG_DEBUG("Kiv_GetFileInfo end.", 0);
  return SAR_OK;
}

// The requested size is split into pieces of at most kReadChunk bytes, read at increasing offsets.
// readInto fills whatever buffer ReceiveAndHandOut gives it and reports how many bytes came back.
std::uint32_t Kiv_ReadFile(KivApplication& app, const char* szFileName, std::uint32_t ulOffset,
                           std::uint32_t ulSize, std::uint8_t* pbOutData,
                           std::uint32_t* pulOutLen) {
  KIV_LOG_DEBUG("Kiv_ReadFile begin.", 0);
  if (pbOutData == nullptr || pulOutLen == nullptr) {
    KIV_LOG_ERROR("Kiv_ReadFile. pbOutData == NULL || pulOutLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = FileName(szFileName, "Kiv_ReadFile", name); rv != SAR_OK) return rv;
  // Offset and size are each checked on their own. Their sum may still pass 65535, which the
  // loop's offset bound handles.
  if (ulOffset >= kOffsetLimit || ulSize >= kOffsetLimit) {
    KIV_LOG_ERROR("Kiv_ReadFile. offset or size beyond 16 bits", ulOffset >= kOffsetLimit ? ulOffset : ulSize);
    return SAR_INDATALENERR;
  }
  // Straight into the caller's buffer when the asked size fits it;
  // otherwise staged, so that only output that fits is handed out.
  const auto readInto = [&](std::span<std::uint8_t> out, std::uint32_t& total) -> std::uint32_t {
    total = 0;
    // The file cannot reach past the 16-bit offsets, so neither does a read.
    while (total < ulSize && ulOffset + total < kOffsetLimit) {
      // For example, ulSize = 2 * kReadChunk + 5 gives pieces of kReadChunk, kReadChunk and 5
      // bytes, provided the card fills each one.
      const std::uint32_t chunk = std::min(ulSize - total, kReadChunk);
      std::uint32_t got = 0;
      const std::uint32_t sw =
          pemberx::COS_ReadFile(CardOf(app), pemberx::AppIdOf(app), name, ulOffset + total, chunk,
                                out.subspan(total, chunk), got);
      // A later piece that starts exactly at the end of the file ends the read.
      if (sw == kSwReadRange && total > 0) break;
      // On the first piece, 0x6E01 is also an error, so a read that starts at or past the end of
      // the file fails.
      if (sw != 0) return CommandFailure(cmd::kReadFile, StatusTable::readFile, sw);
      total += got;
      // A short answer means the end of the file was reached, so no further command is sent.
      if (got < chunk) break;
    }
    return SAR_OK;
  };
  if (std::uint32_t rv =
          pemberx::ReceiveAndHandOut(ulSize, pbOutData, pulOutLen, "Kiv_ReadFile.", readInto);
      rv != SAR_OK) {
    return rv;
  }
  // By this point ReceiveAndHandOut has set *pulOutLen to the count read.
  const std::uint32_t total = *pulOutLen;
  KIV_LOG_DEBUG("Kiv_ReadFile end.", total);
  return SAR_OK;
}

// The range is sent in pieces of at most chunkLimit bytes, in offset order. pbData may be NULL
// only when ulSize is 0.
std::uint32_t Kiv_WriteFile(KivApplication& app, const char* szFileName, std::uint32_t ulOffset,
                            const std::uint8_t* pbData, std::uint32_t ulSize) {
  KIV_LOG_DEBUG("Kiv_WriteFile begin.", 0);
  if (pbData == nullptr && ulSize != 0) {
    KIV_LOG_ERROR("Kiv_WriteFile. pbData == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = FileName(szFileName, "Kiv_WriteFile", name); rv != SAR_OK) return rv;
  // The separate checks keep the sum from overflowing 32 bits. Then offset 65000 with size 600
  // sums to 65600 and is refused, while 65000 with 536 passes.
  if (ulOffset >= kOffsetLimit || ulSize >= kOffsetLimit || ulOffset + ulSize > kOffsetLimit) {
    KIV_LOG_ERROR("Kiv_WriteFile. range beyond 16 bits", ulSize);
    return SAR_INDATALENERR;
  }
  const std::span<const std::uint8_t> data(pbData, ulSize);
  const std::uint32_t chunkLimit =
      kWriteDataLimit - kWriteFields - static_cast<std::uint32_t>(name.size());
  // Pieces in order of their offsets: each write ends the file where it
  // ends, so the last one leaves the whole range in place. An empty write
  // is still sent: it ends the file at ulOffset.
  std::uint32_t done = 0;
  do {
    const std::uint32_t chunk = std::min(ulSize - done, chunkLimit);
    if (const std::uint32_t sw = pemberx::COS_WriteFile(CardOf(app), pemberx::AppIdOf(app), name,
                                                        ulOffset + done, data.subspan(done, chunk));
        sw != 0) {
      // A failure partway through leaves the earlier pieces written and returns at once.
      return CommandFailure(cmd::kWriteFile, StatusTable::fileAccess, sw);
    }
    // For example, 9000 bytes with a 4078-byte limit are sent as 4078, 4078 and 844.
    done += chunk;
  } while (done < ulSize);
  KIV_LOG_DEBUG("Kiv_WriteFile end.", ulSize);
  return SAR_OK;
}
