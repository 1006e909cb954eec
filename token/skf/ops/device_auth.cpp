// Device authentication and the change of the device key. The caller
// computes both cryptograms; the library checks their lengths and sends
// them unchanged.
#include "device_ops.h"

#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

namespace {
using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
}  // namespace

std::uint32_t Kiv_DevAuth(KivDevice& device, const std::uint8_t* pbAuthData, std::uint32_t ulLen) {
  KIV_LOG_DEBUG("Kiv_DevAuth begin.", 0);
  if (pbAuthData == nullptr) {
    KIV_LOG_ERROR("Kiv_DevAuth. pbAuthData == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // An empty value proves nothing; a cryptogram is at most two blocks.
  if (ulLen == 0 || ulLen > pemberx::kMaxDevAuthLength) {
    KIV_LOG_ERROR("Kiv_DevAuth.", ulLen);
    return SAR_INDATALENERR;
  }
  const std::uint32_t sw =
      pemberx::COS_DevAuth(device.hCard, std::span<const std::uint8_t>(pbAuthData, ulLen));
  if (sw != 0) return CommandFailure(cmd::kDevAuth, StatusTable::devAuth, sw);
  KIV_LOG_DEBUG("Kiv_DevAuth end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ChangeDevAuthKey(KivDevice& device, const std::uint8_t* pbKeyValue,
                                   std::uint32_t ulKeyLen) {
  KIV_LOG_DEBUG("Kiv_ChangeDevAuthKey begin.", 0);
  if (pbKeyValue == nullptr) {
    KIV_LOG_ERROR("Kiv_ChangeDevAuthKey. pbKeyValue == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulKeyLen != pemberx::kProtectedDevKeyLength) {
    KIV_LOG_ERROR("Kiv_ChangeDevAuthKey.", ulKeyLen);
    return SAR_INDATALENERR;
  }
  const std::uint32_t sw = pemberx::COS_ChangeDevAuthKey(
      device.hCard, std::span<const std::uint8_t>(pbKeyValue, ulKeyLen));
  if (sw != 0) return CommandFailure(cmd::kChangeDevAuthKey, StatusTable::changeDevAuthKey, sw);
  KIV_LOG_DEBUG("Kiv_ChangeDevAuthKey end.", 0);
  return SAR_OK;
}
