// The seal-data area: items written with their length in front and read
// back as the length, then the data.
#include "seal_ops.h"

#include "caller_buffer.h"
#include "cos/byte_order.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <array>
#include <new>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// True when `length` bytes from `offset` stay within the 32-bit offsets.
constexpr bool FitsOffsets(std::uint64_t offset, std::uint64_t length) {
  // The sum is taken in 64 bits so it cannot wrap, and ending exactly at 2^32 is allowed: offset
  // 0xFFFFFFFE with the 2-byte field fits, offset 0xFFFFFFFF does not.
  return offset + length <= std::uint64_t{1} << 32;
}

// The length stored in front of the item at `offset`.
std::uint32_t ReadStoredLength(KivDevice& device, std::uint32_t offset, std::uint32_t& length) {
  std::array<std::uint8_t, pemberx::kSealLengthField> field{};
  std::uint32_t got = 0;
  if (const std::uint32_t sw =
          pemberx::COS_ReadSealData(device.hCard, offset, pemberx::kSealLengthField, field, got);
      sw != 0) {
    return CommandFailure(cmd::kReadSealData, StatusTable::sealData, sw);
  }
  // A short answer would leave part of the length unread, so it is refused as a card fault rather
  // than read as a smaller length.
  if (got != pemberx::kSealLengthField) {
    KIV_LOG_ERROR("COS_ReadSealData. answer length", got);
    return SAR_CARD_STATUS_ERR;
  }
  // The field is big-endian: bytes 01 02 give a stored length of 258.
  length = pemberx::ReadUInt16BE(field);
  return SAR_OK;
}

}  // namespace

std::uint32_t Kiv_WriteSealData(KivDevice& device, std::uint32_t ulOffset, std::uint32_t ulDataLen,
                                const std::uint8_t* pbData) {
  KIV_LOG_DEBUG("Kiv_WriteSealData begin.", 0);
  // A null pointer is accepted only for an empty item, which writes just the length field 00 00.
  if (pbData == nullptr && ulDataLen != 0) {
    KIV_LOG_ERROR("Kiv_WriteSealData. pbData == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > pemberx::kMaxSealWriteLen) {
    KIV_LOG_ERROR("Kiv_WriteSealData. ulDataLen", ulDataLen);
    return SAR_INDATALENERR;
  }
  // Both the field and the data must end within the 32-bit offsets; ulOffset 0xFFFFFF00 with 300
  // data bytes would end at 0x10000002E and is refused before anything is sent.
  if (!FitsOffsets(ulOffset, std::uint64_t{pemberx::kSealLengthField} + ulDataLen)) {
    KIV_LOG_ERROR("Kiv_WriteSealData. ulOffset", ulOffset);
    return SAR_INVALIDPARAMERR;
  }
  std::uint32_t sw = 0;
  try {
    pemberx::ByteWriter item;
    // The cast loses no bits because ulDataLen was capped at 65533 above; field and data go to the
    // card in one write.
    item.U16BE(static_cast<std::uint16_t>(ulDataLen)).Bytes({pbData, ulDataLen});
    sw = pemberx::COS_WriteSealData(device.hCard, ulOffset, item.View());
  } catch (const std::bad_alloc&) {
    KIV_LOG_ERROR("Kiv_WriteSealData->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  if (sw != 0) return CommandFailure(cmd::kWriteSealData, StatusTable::sealData, sw);
  KIV_LOG_DEBUG("Kiv_WriteSealData end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ReadSealData(KivDevice& device, std::uint32_t ulOffset, std::uint32_t* pulDataLen,
                               std::uint8_t* pbData) {
  KIV_LOG_DEBUG("Kiv_ReadSealData begin.", 0);
  if (pulDataLen == nullptr) {
    KIV_LOG_ERROR("Kiv_ReadSealData. pulDataLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The data starts behind the length field; neither may wrap.
  const std::uint64_t start = std::uint64_t{ulOffset} + pemberx::kSealLengthField;
  // The start check matters only when data is read, so a length-only query at 0xFFFFFFFE still
  // succeeds because its field ends at 2^32.
  if (!FitsOffsets(ulOffset, pemberx::kSealLengthField) || (pbData != nullptr && start > 0xFFFFFFFFu)) {
    KIV_LOG_ERROR("Kiv_ReadSealData. ulOffset", ulOffset);
    return SAR_INVALIDPARAMERR;
  }
  std::uint32_t length = 0;
  if (const std::uint32_t rv = ReadStoredLength(device, ulOffset, length); rv != SAR_OK) return rv;
  // With pbData null this is a length query: the stored length is returned, no data is read and
  // the caller's former *pulDataLen is ignored.
  if (pbData == nullptr) {
    *pulDataLen = length;
    KIV_LOG_DEBUG("Kiv_ReadSealData end.", 0);
    return SAR_OK;
  }
  // Only the item's own bytes, never what lies behind it.
  if (const std::uint32_t rv = pemberx::CheckCapacity(length, pulDataLen, "Kiv_ReadSealData.");
      rv != SAR_OK) {
    return rv;
  }
  // The field may fit while the stored length points past 2^32; start 0xFFFFFFF0 with a stored
  // length of 32 is refused here before any data is read.
  if (!FitsOffsets(start, length)) {
    KIV_LOG_ERROR("Kiv_ReadSealData. ulOffset", ulOffset);
    return SAR_INVALIDPARAMERR;
  }
  // A 40000-byte item is read as 16382, 16382 and 7236 bytes, each piece landing in pbData at its
  // distance from start.
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t piece = std::min(length - done, pemberx::kMaxSealReadLen);
    std::uint32_t got = 0;
    if (const std::uint32_t sw =
            pemberx::COS_ReadSealData(device.hCard, static_cast<std::uint32_t>(start + done), piece,
                                      {pbData + done, piece}, got);
        sw != 0) {
      return CommandFailure(cmd::kReadSealData, StatusTable::sealData, sw);
    }
    // A short piece would leave a gap in pbData, so it fails the whole read and *pulDataLen keeps
    // the caller's value.
    if (got != piece) {
      KIV_LOG_ERROR("COS_ReadSealData. answer length", got);
      return SAR_CARD_STATUS_ERR;
    }
    done += piece;
  }
  *pulDataLen = length;
  KIV_LOG_DEBUG("Kiv_ReadSealData end.", 0);
  return SAR_OK;
}
