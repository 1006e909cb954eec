// Device information, label and random numbers: one card command each.
#include "device_ops.h"

#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// The card's answer: two bytes, then the record's bytes.
constexpr std::size_t kDevInfoAnswerBuffer = 2048;
constexpr std::size_t kDevInfoAnswerLead = 2;
// Record bytes taken from the card: everything before the two buffer sizes.
constexpr std::size_t kDevInfoCardBytes = pemberx::kDevInfoMaxEccBufferSizeOffset;

void StoreUInt32LE(std::uint32_t value, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint32_t Kiv_GetDevInfo(KivDevice& device, std::uint8_t* pDevInfo) {
  KIV_LOG_DEBUG("Kiv_GetDevInfo begin.", 0);
  if (pDevInfo == nullptr) {
    KIV_LOG_ERROR("Kiv_GetDevInfo. pDevInfo == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::array<std::uint8_t, kDevInfoAnswerBuffer> answer{};
  std::uint32_t answerLen = 0;
  const std::uint32_t sw = pemberx::COS_GetDevInfo(device.hCard, answer, answerLen);
  if (sw != 0) return CommandFailure(cmd::kGetDevInfo, StatusTable::getDevInfo, sw);
  // The two buffer sizes are ours, but the card must deliver every field
  // before them.
  if (answerLen < kDevInfoAnswerLead + kDevInfoCardBytes) {
    KIV_LOG_ERROR("Kiv_GetDevInfo. answer too short", answerLen);
    return SAR_CARD_STATUS_ERR;
  }
  std::copy_n(answer.data() + kDevInfoAnswerLead, kDevInfoCardBytes, pDevInfo);
  StoreUInt32LE(pemberx::kMaxEccBufferSize, pDevInfo + pemberx::kDevInfoMaxEccBufferSizeOffset);
  StoreUInt32LE(pemberx::kMaxBufferSize, pDevInfo + pemberx::kDevInfoMaxBufferSizeOffset);
  KIV_LOG_DEBUG("Kiv_GetDevInfo end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_SetLabel(KivDevice& device, const char* szLabel) {
  KIV_LOG_DEBUG("Kiv_SetLabel begin.", 0);
  if (szLabel == nullptr) {
    KIV_LOG_ERROR("Kiv_SetLabel. szLabel == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // Measured without reading past one character more than allowed.
  const std::size_t length = ::strnlen(szLabel, pemberx::kMaxLabelLength + 1);
  if (length > pemberx::kMaxLabelLength) {
    KIV_LOG_ERROR("Kiv_SetLabel.", static_cast<std::uint32_t>(length));
    return SAR_INDATALENERR;
  }
  const std::uint32_t sw = pemberx::COS_SetLabel(device.hCard, std::string_view(szLabel, length));
  if (sw != 0) return CommandFailure(cmd::kSetLabel, StatusTable::setLabel, sw);
  KIV_LOG_DEBUG("Kiv_SetLabel end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GenRandom(KivDevice& device, std::uint8_t* pbRandom, std::uint32_t ulRandomLen) {
  KIV_LOG_DEBUG("Kiv_GenRandom begin.", ulRandomLen);
  if (pbRandom == nullptr) {
    KIV_LOG_ERROR("Kiv_GenRandom. pbRandom == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // One answer brings at most this much; more is the caller's length error,
  // not the card's.
  if (ulRandomLen > pemberx::kMaxRandomLen) {
    KIV_LOG_ERROR("Kiv_GenRandom. ulRandomLen", ulRandomLen);
    return SAR_INDATALENERR;
  }
  std::uint32_t outLen = 0;
  const std::uint32_t sw = pemberx::COS_GenRandom(
      device.hCard, ulRandomLen, std::span<std::uint8_t>(pbRandom, ulRandomLen), outLen);
  if (sw != 0) return CommandFailure(cmd::kGenRandom, StatusTable::genRandom, sw);
  // Fewer bytes than asked would leave the caller's tail unrandom.
  if (outLen != ulRandomLen) {
    KIV_LOG_ERROR("Kiv_GenRandom. short answer", outLen);
    return SAR_CARD_STATUS_ERR;
  }
  KIV_LOG_DEBUG("Kiv_GenRandom end.", outLen);
  return SAR_OK;
}
