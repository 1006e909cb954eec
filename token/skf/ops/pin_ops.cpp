// Verify, change, unblock, PIN information and clearing the security state.
// Each runs under the device mutex from its challenge to its last command,
// so no other command reaches the card between a challenge and its use.
#include "pin_ops.h"

#include "card_refs.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "kiv_log.h"
#include "pin_block.h"
#include "skf/skf_results.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <string_view>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// The card's challenge is 8 bytes, so its PIN block is PinBlockLength(8) = 16 bytes, which fits
// the 16-byte buffer in VerifyWithKey.
constexpr std::uint32_t kChallengeSize = 8;
using Challenge = std::array<std::uint8_t, kChallengeSize>;

std::span<const std::uint8_t> TextSpan(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 8 random bytes from the card, used by the next PIN command.
std::uint32_t GetChallenge(pemberx::CardHandle card, Challenge& challenge) {
  std::uint32_t length = 0;
  const std::uint32_t sw = pemberx::COS_GenRandom(card, kChallengeSize, challenge, length);
  if (sw != 0) return CommandFailure(cmd::kGenRandom, StatusTable::genRandom, sw);
  // A short answer would leave part of the challenge at zero, so any length other than 8 is
  // refused as a card error.
  if (length != kChallengeSize) {
    KIV_LOG_ERROR("COS_GenRandom.", length);
    return SAR_CARD_STATUS_ERR;
  }
  return SAR_OK;
}

// Maps a refused PIN command; the tries left go to *retryCount with 63Cx.
std::uint32_t PinCommandFailure(const pemberx::CommandDescriptor& command, StatusTable table,
                                std::uint32_t sw, std::uint32_t* retryCount) {
  const std::uint32_t result = CommandFailure(command, table, sw);
  // Only a wrong-PIN result whose status word carries a retry count updates *retryCount; other
  // failures leave it as it was.
  if (result == SAR_PIN_INCORRECT && pemberx::IsRetryStatus(sw)) {
    *retryCount = pemberx::RetriesLeft(sw);
  }
  return result;
}

// Proves knowledge of `pin` by the card's challenge scheme.
std::uint32_t VerifyWithKey(KivApplication& app, std::uint32_t pinType, const pemberx::PinKey& key,
                            std::uint32_t* retryCount) {
  // The challenge itself is the data of the PIN block, encrypted under the PIN key, so only the
  // encrypted challenge is sent and never the PIN text.
  Challenge challenge{};
  std::uint32_t result = GetChallenge(app.pDev->hCard, challenge);
  if (result != SAR_OK) return result;
  pemberx::SecretBytes<16> block;
  std::uint32_t blockLen = 0;
  Kiv_EncryptPinBlock(challenge, key.span(), block.span(), blockLen);
  const std::uint32_t sw =
      pemberx::COS_VerifyPin(app.pDev->hCard, pinType, pemberx::AppIdOf(app), block.span());
  if (sw != 0) return PinCommandFailure(cmd::kVerifyPin, StatusTable::verifyPin, sw, retryCount);
  return SAR_OK;
}

// The protected change of a PIN: the new PIN's block under `key`, and the
// MAC over the command header, the AppID and that block under `key` with a
// fresh challenge.
std::uint32_t SendProtectedPin(KivApplication& app, const pemberx::CommandDescriptor& command,
                               std::uint8_t p2, std::string_view newPin,
                               const pemberx::PinKey& key, std::uint32_t* retryCount) {
  // Sized for the longest new PIN: 109 bytes give (2 + 109) / 16 * 16 + 16 = 112.
  pemberx::SecretBytes<pemberx::kMaxPinBlockSize> block;
  std::uint32_t blockLen = 0;
  if (Kiv_EncryptPinBlock(TextSpan(newPin), key.span(), block.span(), blockLen) != 0) {
    KIV_LOG_ERROR("Kiv_EncryptPinBlock", static_cast<std::uint32_t>(newPin.size()));
    return SAR_INDATALENERR;
  }
  const pemberx::AppID appId = pemberx::AppIdOf(app);
  // Lc counts the 2-byte AppID, the block and the 4-byte MAC: 112 + 2 + 4 = 118 for the longest
  // PIN.
  const std::uint32_t lc = blockLen + 2 + 4;  // AppID, block, MAC

  // Header (7), AppID (2), block: what the MAC covers.
  std::array<std::uint8_t, 7 + 2 + pemberx::kMaxPinBlockSize> macInput{};
  // The header is CLA, INS, P1 0 and P2, then Lc in three bytes with a leading zero; the MAC is
  // computed over these exact bytes, so any change to this layout changes every MAC.
  const std::uint8_t header[7] = {command.cla, command.ins, 0x00, p2, 0x00,
                                  static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)};
  std::memcpy(macInput.data(), header, sizeof header);
  std::memcpy(macInput.data() + 7, appId.data(), appId.size());
  std::memcpy(macInput.data() + 9, block.data(), blockLen);

  Challenge challenge{};
  // The challenge is fetched only after the block and the MAC input are ready, so it is the last
  // card command before the protected one that uses it.
  std::uint32_t result = GetChallenge(app.pDev->hCard, challenge);
  if (result == SAR_OK) {
    std::array<std::uint8_t, 16> iv{};
    // The IV is the 8-byte challenge followed by 8 zero bytes.
    std::memcpy(iv.data(), challenge.data(), challenge.size());
    std::array<std::uint8_t, 4> mac{};
    Kiv_CalcPinMac(std::span<const std::uint8_t>(macInput.data(), 9 + blockLen), key.span(), iv,
                   mac);
    const std::span<const std::uint8_t> sentBlock(block.data(), blockLen);
    // One helper serves both commands and the INS decides between them; only the change command
    // takes P2, the PIN type.
    const std::uint32_t sw =
        command.ins == cmd::kUnblockPin.ins
            ? pemberx::COS_UnblockPin(app.pDev->hCard, appId, sentBlock, mac)
            : pemberx::COS_ChangePin(app.pDev->hCard, p2, appId, sentBlock, mac);
    if (sw != 0) result = PinCommandFailure(command, StatusTable::changePin, sw, retryCount);
  }
  // This is reached on every path after the block is built, so the copy of the encrypted new PIN
  // in macInput is wiped whether or not the card accepted it.
  OPENSSL_cleanse(macInput.data(), macInput.size());
  return result;
}

// The new PIN's text, refused before any command when it does not fit the
// working buffers.
std::uint32_t CheckNewPin(const char* pin, std::string_view& out) {
  // strnlen reads at most 110 bytes, so any text of 110 bytes or more is measured as 110 and
  // refused.
  const std::size_t length = ::strnlen(pin, pemberx::kMaxNewPinLength + 1);
  if (length > pemberx::kMaxNewPinLength) {
    KIV_LOG_ERROR("new PIN length", static_cast<std::uint32_t>(length));
    return SAR_INDATALENERR;
  }
  out = std::string_view(pin, length);
  return SAR_OK;
}

}  // namespace

// Hashes the PIN text to its key and proves it with one challenge and one PIN block; on a wrong
// PIN, *pulRetryCount may receive the tries left.
std::uint32_t Kiv_VerifyPIN(KivApplication& app, std::uint32_t ulPINType, const char* szPIN,
                            std::uint32_t* pulRetryCount) {
  KIV_LOG_DEBUG("Kiv_VerifyPIN begin.", ulPINType);
  if (szPIN == nullptr || pulRetryCount == nullptr) {
    KIV_LOG_ERROR("Kiv_VerifyPIN. szPIN == NULL || pulRetryCount == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  pemberx::PinKey key;
  Kiv_PinToKey(std::string_view(szPIN), key);
  const std::uint32_t result = VerifyWithKey(app, ulPINType, key, pulRetryCount);
  if (result != SAR_OK) return result;
  KIV_LOG_DEBUG("Kiv_VerifyPIN end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ChangePIN(KivApplication& app, std::uint32_t ulPINType, const char* szOldPin,
                            const char* szNewPin, std::uint32_t* pulRetryCount) {
  KIV_LOG_DEBUG("Kiv_ChangePIN begin.", ulPINType);
  if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) {
    KIV_LOG_ERROR("Kiv_ChangePIN. szOldPin, szNewPin or pulRetryCount == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view newPin;
  // The new PIN is checked before any card command, so one that is too long costs no challenge and
  // no try of the old PIN.
  std::uint32_t result = CheckNewPin(szNewPin, newPin);
  if (result != SAR_OK) return result;
  pemberx::PinKey key;
  Kiv_PinToKey(std::string_view(szOldPin), key);
  // The old PIN is verified first, and its key then both encrypts the block of the new PIN and
  // keys the MAC.
  result = VerifyWithKey(app, ulPINType, key, pulRetryCount);
  if (result != SAR_OK) return result;
  result = SendProtectedPin(app, cmd::kChangePin, static_cast<std::uint8_t>(ulPINType), newPin,
                            key, pulRetryCount);
  if (result != SAR_OK) return result;
  KIV_LOG_DEBUG("Kiv_ChangePIN end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_UnblockPIN(KivApplication& app, const char* szAdminPIN,
                             const char* szNewUserPIN, std::uint32_t* pulRetryCount) {
  KIV_LOG_DEBUG("Kiv_UnblockPIN begin.", 0);
  if (szAdminPIN == nullptr || szNewUserPIN == nullptr || pulRetryCount == nullptr) {
    KIV_LOG_ERROR("Kiv_UnblockPIN. szAdminPIN, szNewUserPIN or pulRetryCount == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view newPin;
  std::uint32_t result = CheckNewPin(szNewUserPIN, newPin);
  if (result != SAR_OK) return result;
  pemberx::PinKey key;
  Kiv_PinToKey(std::string_view(szAdminPIN), key);
  // Unlike a change, no verify comes first: the admin PIN's key encrypts the new user PIN and keys
  // the MAC directly, with P2 set to 0.
  result = SendProtectedPin(app, cmd::kUnblockPin, 0x00, newPin, key, pulRetryCount);
  if (result != SAR_OK) return result;
  KIV_LOG_DEBUG("Kiv_UnblockPIN end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GetPINInfo(KivApplication& app, std::uint32_t ulPINType,
                             std::uint32_t* pulMaxRetryCount, std::uint32_t* pulRemainRetryCount,
                             std::int32_t* pbDefaultPin) {
  KIV_LOG_DEBUG("Kiv_GetPINInfo begin.", ulPINType);
  if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
    KIV_LOG_ERROR("Kiv_GetPINInfo. output == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::array<std::uint8_t, 3> answer{};
  std::uint32_t length = 0;
  const std::uint32_t sw =
      pemberx::COS_GetPinInfo(app.pDev->hCard, ulPINType, pemberx::AppIdOf(app), answer, length);
  if (sw != 0) return CommandFailure(cmd::kGetPinInfo, StatusTable::getPinInfo, sw);
  // The three bytes are the maximum tries, the tries left and the default-PIN flag, so any other
  // answer length is a card error.
  if (length != answer.size()) {
    KIV_LOG_ERROR("COS_GetPinInfo.", length);
    return SAR_CARD_STATUS_ERR;
  }
  *pulMaxRetryCount = answer[0];
  *pulRemainRetryCount = answer[1];
  *pbDefaultPin = answer[2];
  KIV_LOG_DEBUG("Kiv_GetPINInfo end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ClearSecureState(KivApplication& app) {
  KIV_LOG_DEBUG("Kiv_ClearSecureState begin.", 0);
  // Sends only the application's AppID; a refusal is mapped with its own status table.
  const std::uint32_t sw = pemberx::COS_ClearSecureState(app.pDev->hCard, pemberx::AppIdOf(app));
  if (sw != 0) return CommandFailure(cmd::kClearSecureState, StatusTable::clearSecureState, sw);
  KIV_LOG_DEBUG("Kiv_ClearSecureState end.", 0);
  return SAR_OK;
}
