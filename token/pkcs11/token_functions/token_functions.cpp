// C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken,
// C_InitPIN, C_SetPIN, C_GenerateRandom and C_SeedRandom.
#include "token_functions.h"

#include "card_login.h"
#include "device_layer.h"
#include "halvex_log.h"
#include "object_store.h"
#include "operation_context.h"
#include "skf_binding.h"
#include "store_files.h"

#include "library_context.h"

#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "token";

CK_RV checkInitialized() {
  if (isInitialized()) return CKR_OK;
  HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

// The slot's token, or the refusal.
CK_RV tokenOfSlot(CK_SLOT_ID slotID, TOKEN_STRUCT** token) {
  SLOT_LIST* slot = nullptr;
  if (CII_GetSlotInfoBySlotId(slotID, &slot) != CKR_OK) {
    HLOG_ERROR("--------->CII_GetTokenBySlotId", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  if (slot->tokenPresent == 0 || !slot->token) {
    HLOG_ERROR("--------->Token is not present", CKR_TOKEN_NOT_PRESENT);
    return CKR_TOKEN_NOT_PRESENT;
  }
  *token = slot->token.get();
  return CKR_OK;
}

std::span<const uint8_t> pinSpan(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return {pin, pin == nullptr ? 0 : length};
}

// What the token information says of the PINs and the label, as they are
// now: the software token's from the account's settings (another program
// may have changed them), a USB token's from its card: initialised, with its
// user PIN, once the card holds the application (C_InitToken makes it with
// the SO PIN and the default user PIN), and the user-PIN flags from its
// retry counter.
void refreshTokenInfo(TOKEN_STRUCT& token) {
  CK_TOKEN_INFO& info = token.tokenInfo;
  if (!isUsbToken(token)) {
    const auto userPin = readSoftSetting(kSoftUserPinValue);
    if (userPin && !userPin->empty()) {
      info.flags |= CKF_USER_PIN_INITIALIZED;
    } else {
      info.flags &= ~CKF_USER_PIN_INITIALIZED;
    }
    const auto label = readSoftSetting(kSoftLabelValue);
    setTokenLabel(info, label ? *label : std::string(kSoftTokenLabel));
    if (token.softUserPinFailed) {
      info.flags |= CKF_USER_PIN_COUNT_LOW;
    } else {
      info.flags &= ~CKF_USER_PIN_COUNT_LOW;
    }
    return;
  }
  info.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  uint32_t maxRetries = 0;
  uint32_t remaining = 0;
  if (token.device == nullptr) return;
  const uint32_t rc = CII_Kiv_GetUserPinRetries(token.device, &maxRetries, &remaining);
  // A blank token (no application yet) is not initialised and has no user
  // PIN; a card that cannot be asked keeps what was known of it.
  if (rc == SAR_APPLICATION_NOT_EXISTS) {
    info.flags &= ~(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
    return;
  }
  if (rc != 0) return;
  info.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  if (remaining == 0) {
    info.flags |= CKF_USER_PIN_LOCKED;
  } else if (remaining == 1) {
    info.flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
  } else if (remaining < maxRetries) {
    info.flags |= CKF_USER_PIN_COUNT_LOW;
  }
}

// Writes the software token's user PIN setting for `pin`, under the store
// lock the caller holds.
CK_RV writeSoftUserPin(const StoreLock& lock, std::span<const uint8_t> pin) {
  const SoftSetting setting{kSoftUserPinValue, makeSoftPinSetting(pin)};
  if (setting.text.empty()) return CKR_FUNCTION_FAILED;
  return writeSoftSettings(lock, std::span(&setting, 1));
}

// C_SetPIN on the software token: the old PIN checked and the new one
// written under one hold of the store lock, so that of two changes at once
// the second is checked against the first's new PIN.
CK_RV setSoftUserPin(const TOKEN_STRUCT& token, std::span<const uint8_t> oldPin,
                     std::span<const uint8_t> newPin) {
  const StoreLock lock(token);
  if (!lock.held()) {
    HLOG_ERROR("------>soft token store lock", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  if (const CK_RV rv = verifySoftPin(kSoftUserPinValue, oldPin); rv != CKR_OK) return rv;
  // The new PIN is stored as a new salted hash; where the setting cannot
  // be written, nothing changes.
  return writeSoftUserPin(lock, newPin);
}

// C_InitToken on the software token, under one hold of the store lock: the
// SO PIN checked (a token without one takes it as its first), so that of
// two initialisations at once the second is checked against the first's
// PIN; then the new token's records (the SO PIN, the label, an unset user
// PIN) replace the old token whole, objects included (initSoftStore): the
// user logs in again only once the SO has set the user PIN.
CK_RV initSoftToken(TOKEN_STRUCT& token, std::span<const uint8_t> soPin, std::string_view label) {
  const StoreLock lock(token);
  if (!lock.held()) {
    HLOG_ERROR("------>soft token store lock", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  const auto current = readSoftSetting(kSoftSoPinValue);
  if (current && !current->empty()) {
    if (const CK_RV rv = verifySoftPin(kSoftSoPinValue, soPin); rv != CKR_OK) {
      HLOG_ERROR("------>soft token SO PIN", rv);
      return rv;
    }
  }
  const std::string soSetting = makeSoftPinSetting(soPin);
  if (soSetting.empty()) return CKR_FUNCTION_FAILED;
  const CK_RV rv = initSoftStore(token, lock, [&](std::string_view generation) {
    const SoftSetting settings[] = {{kSoftSoPinValue, soSetting},
                                    {kSoftLabelValue, std::string(label)},
                                    {kSoftUserPinValue, std::string()},
                                    {kSoftGenerationRecord, std::string(generation)}};
    return writeSoftSettings(lock, settings);
  });
  if (rv != CKR_OK) return rv;
  CII_FreeObjectsList(token);
  return CKR_OK;
}

// Clears the card's security state when it goes out of scope.
class SecureStateCleared {
 public:
  explicit SecureStateCleared(DEVHANDLE device) : device_(device) {}
  ~SecureStateCleared() { CII_Kiv_ClearSecureState(device_); }
  SecureStateCleared(const SecureStateCleared&) = delete;
  SecureStateCleared& operator=(const SecureStateCleared&) = delete;

 private:
  DEVHANDLE device_;
};

void userLoggedIn(TOKEN_STRUCT& token) {
  for (SessionNode& s : token.sessions) {
    if (s.info.state == CKS_RO_PUBLIC_SESSION) s.info.state = CKS_RO_USER_FUNCTIONS;
    if (s.info.state == CKS_RW_PUBLIC_SESSION) s.info.state = CKS_RW_USER_FUNCTIONS;
  }
  token.userLoggedIn = 1;
}

}  // namespace

CK_RV CI_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) {
    HLOG_ERROR("--------->Token info is NULL", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  refreshUsbSlot(slotID);
  if (SLOT_LIST* slot = nullptr; CII_GetSlotInfoBySlotId(slotID, &slot) == CKR_OK) {
    followReinitialisation(*slot, true);
  }
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSlot(slotID, &token); rv != CKR_OK) return rv;
  refreshTokenInfo(*token);
  HLOG_DEBUG("=======================> Tokean flag", token->tokenInfo.flags);
  CK_CHAR utcTime[sizeof pInfo->utcTime];
  std::memcpy(utcTime, pInfo->utcTime, sizeof utcTime);
  *pInfo = token->tokenInfo;
  std::memcpy(pInfo->utcTime, utcTime, sizeof utcTime);
  return CKR_OK;
}

CK_RV CI_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  SLOT_LIST* slot = nullptr;
  if (CII_GetSlotInfoBySlotId(slotID, &slot) != CKR_OK) {
    HLOG_ERROR("--------->CII_GetTokenBySlotId", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  if (!slot->token) {
    HLOG_ERROR("--------->Invalid Token device", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  const auto types = listedMechanismTypes(slot->token->mechanisms);
  if (pMechanismList == nullptr) {
    HLOG_DEBUG("=========>Get Mechanism List Num", types.size());
    *pulCount = types.size();
    return CKR_OK;
  }
  if (*pulCount < types.size()) {
    *pulCount = types.size();
    HLOG_ERROR("------>CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL);
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(types.begin(), types.end(), pMechanismList);
  *pulCount = types.size();
  HLOG_DEBUG("=========>Get Mechanism All List", types.size());
  return CKR_OK;
}

CK_RV CI_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  SLOT_LIST* slot = nullptr;
  if (CII_GetSlotInfoBySlotId(slotID, &slot) != CKR_OK || !slot->token) {
    HLOG_ERROR("--------->CII_GetTokenBySlotId", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  const MechanismRow* row = findListedMechanism(slot->token->mechanisms, type);
  if (row == nullptr) {
    HLOG_ERROR("------>CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  *pInfo = row->info;
  return CKR_OK;
}

CK_RV CI_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
  SLOT_LIST* slot = nullptr;
  if (CII_GetSlotInfoBySlotId(slotID, &slot) != CKR_OK) {
    HLOG_ERROR("--------->CII_GetSlotInfoBySlotId", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  if (slot->tokenPresent == 0 || !slot->token) return CKR_TOKEN_NOT_PRESENT;
  TOKEN_STRUCT& token = *slot->token;
  if (!token.sessions.empty()) {
    HLOG_ERROR("--------->Session List is not NULL", CKR_SESSION_EXISTS);
    return CKR_SESSION_EXISTS;
  }
  // The length comes first: no PIN outside the limits reaches the card.
  if (!pinLengthInRange(token, ulPinLen)) {
    HLOG_ERROR("--------->ulPinLen", CKR_PIN_LEN_RANGE);
    return CKR_PIN_LEN_RANGE;
  }
  const auto pin = pinSpan(pPin, ulPinLen);
  if (const uint32_t bad = CII_Kiv_CheckPinText(pin); bad != 0) return bad;
  // The 32-byte label, blank-padded as PKCS#11 gives it: up to its first
  // NUL, without the trailing blanks.
  size_t length = 0;
  while (length < 32 && pLabel[length] != '\0') ++length;
  while (length > 0 && pLabel[length - 1] == ' ') --length;
  const std::string_view label(reinterpret_cast<const char*>(pLabel), length);
  if (!isUsbToken(token)) {
    if (const CK_RV rv = initSoftToken(token, pin, label); rv != CKR_OK) return rv;
    refreshTokenInfo(token);
    return CKR_OK;
  }
  if (token.device == nullptr) {
    HLOG_ERROR("--------->CII_Kiv_EraseDevice", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // Another program's store write cannot land between the erase and the
  // empty store that follows it.
  const StoreLock store(token);
  if (!store.held()) {
    HLOG_ERROR("------>USB token store lock", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  // The PINs verified to set the token up are ordered against other
  // programs' logins, and never left verified on the card, however the
  // initialisation ends.
  const CardLoginLock lock(token);
  // A token that holds its application is erased only for its own SO PIN;
  // a blank one takes the PIN as its first SO PIN.
  if (const uint32_t rc = CII_Kiv_CheckPin(token.device, pin, kPinSo);
      rc != 0 && rc != SAR_APPLICATION_NOT_EXISTS) {
    HLOG_ERROR("------>CII_Kiv_CheckOSPin", rc);
    return cardPinAnswer(rc);
  }
  const SecureStateCleared cleared(token.device);
  // The erase takes the store file with the application.
  token.storeFileFound = false;
  for (SessionNode& s : token.sessions) s.context.containers.close();
  if (CII_Kiv_EraseDevice(token.device) != 0) {
    HLOG_ERROR("--------->CII_Kiv_EraseDevice", 5);
    return CKR_GENERAL_ERROR;
  }
  if (CII_Kiv_CreateOSPin(token.device, pin) != 0) {
    HLOG_ERROR("--------->CII_Kiv_CreateOSPin", 5);
    return CKR_GENERAL_ERROR;
  }
  const std::string userPin = currentDeviceSettings().defaultUserPin;
  const std::span<const uint8_t> user(reinterpret_cast<const uint8_t*>(userPin.data()),
                                      userPin.size());
  if (const uint32_t rc = CII_Kiv_CheckPin(token.device, user, kPinUser); rc != 0) {
    HLOG_ERROR("------>CII_Kiv_CheckPin default", rc);
    return CKR_GENERAL_ERROR;
  }
  if (CII_Kiv_SetUserLabel(token.device, std::span<const uint8_t>(pLabel, length)) != 0) {
    HLOG_ERROR("--------->CII_Kiv_SetUserLabel", 5);
  } else {
    setTokenLabel(token.tokenInfo, label);
  }
  if (const CK_RV rv = emptyUsbStore(token, store); rv != CKR_OK) return rv;
  CII_FreeObjectsList(token);
  token.tokenInfo.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  return CKR_OK;
}

CK_RV CI_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  if (token.soLoggedIn == 0) {
    HLOG_ERROR("------>OS Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
    HLOG_ERROR("------>Session Read Only", CKR_SESSION_READ_ONLY);
    return CKR_SESSION_READ_ONLY;
  }
  if (!pinLengthInRange(token, ulPinLen)) {
    HLOG_ERROR("--------->ulPinLen", CKR_PIN_LEN_RANGE);
    return CKR_PIN_LEN_RANGE;
  }
  const auto pin = pinSpan(pPin, ulPinLen);
  if (const uint32_t bad = CII_Kiv_CheckPinText(pin); bad != 0) return bad;
  if (!isUsbToken(token)) {
    if (const CK_RV rv = writeSoftUserPin(StoreLock(token), pin); rv != CKR_OK) return rv;
    token.tokenInfo.flags |= CKF_USER_PIN_INITIALIZED;
    return CKR_OK;
  }
  // Set with the SO PIN of the login: whatever the user PIN was, no try of
  // it is spent.
  if (CII_Kiv_ResetUserPin(token.device, token.soPin, pin) != 0) {
    HLOG_ERROR("--------->CII_Kiv_ResetUserPin", 5);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CI_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
    HLOG_ERROR("--------->Session Read Only", CKR_SESSION_READ_ONLY);
    return CKR_SESSION_READ_ONLY;
  }
  if (!pinLengthInRange(token, ulNewLen) || !pinLengthInRange(token, ulOldLen)) {
    HLOG_ERROR("--------->ulNewLen", CKR_PIN_LEN_RANGE);
    return CKR_PIN_LEN_RANGE;
  }
  const auto oldPin = pinSpan(pOldPin, ulOldLen);
  const auto newPin = pinSpan(pNewPin, ulNewLen);
  if (const uint32_t bad = CII_Kiv_CheckPinText(oldPin); bad != 0) return bad;
  if (const uint32_t bad = CII_Kiv_CheckPinText(newPin); bad != 0) return bad;
  if (isUsbToken(token)) {
    // The card takes the old PIN as verified: a login like C_Login's, held
    // so that another program's logout does not clear it under this one.
    const CardLoginLock lock(token);
    if (const CK_RV rv = cardPinAnswer(CII_Kiv_ChangeUserPin(token.device, oldPin, newPin));
        rv != CKR_OK) {
      return rv;
    }
    holdCardLogin(token);
  } else {
    if (const CK_RV rv = setSoftUserPin(token, oldPin, newPin); rv != CKR_OK) return rv;
  }
  // The user counts as logged in, unless the SO holds the token.
  if (token.soLoggedIn == 0) userLoggedIn(token);
  return CKR_OK;
}

CK_RV CI_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  constexpr char kRandomLog[] = "random";
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  if (!isUsbToken(token)) {
    if (ulRandomLen != 0 && !randomBytes(std::span(pRandomData, ulRandomLen))) {
      return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
  }
  // Long requests go to the card in parts.
  for (CK_ULONG done = 0; done < ulRandomLen;) {
    const CK_ULONG part = std::min(ulRandomLen - done, kRandomChunk);
    const uint32_t rc =
        SKF_CALL(SKF_GenRandom, token.device, pRandomData + done, static_cast<ULONG>(part));
    if (rc != SAR_OK) {
      CII_LogWrite("device", "------------>CII_Kiv_GenRandom.SKF_GenRandom", kLogError, __LINE__,
                   rc, nullptr, 0);
      CII_LogWrite(kRandomLog, "--------->CII_Kiv_GenRandom", kLogError, __LINE__,
                   CKR_DEVICE_ERROR, nullptr, 0);
      return CKR_DEVICE_ERROR;
    }
    done += part;
  }
  return CKR_OK;
}

CK_RV CI_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  if (isUsbToken(*ref.token)) {
    HLOG_ERROR("--------->the card's generator takes no seed", CKR_RANDOM_SEED_NOT_SUPPORTED);
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  }
  if (ulSeedLen != 0 && !seedRandom(std::span<const uint8_t>(pSeed, ulSeedLen))) {
    HLOG_ERROR("--------->seedRandom", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace halvex
