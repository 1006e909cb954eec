// C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken,
// C_InitPIN, C_SetPIN and C_GenerateRandom.
#include "token_functions.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "object_store.h"
#include "operation_context.h"
#include "skf_binding.h"
#include "velk/registry.h"

#include <openssl/rand.h>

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
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSlot(slotID, &token); rv != CKR_OK) return rv;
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
  auto types = listedMechanismTypes(slot->token->mechanisms);
  // The card's ciphers (SM1, SM4) are not the software token's.
  if (!isUsbToken(*slot->token)) std::erase_if(types, isTokenCipherMechanism);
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
  if (row == nullptr || (!isUsbToken(*slot->token) && isTokenCipherMechanism(type))) {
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
  if (!isUsbToken(token) || token.device == nullptr) {
    HLOG_ERROR("--------->CII_Kiv_EraseDevice", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // A token that holds its application is erased only for its own SO PIN;
  // a blank one takes the PIN as its first SO PIN.
  if (const uint32_t rc = CII_Kiv_CheckPin(token.device, pin, kPinSo);
      rc != 0 && rc != SAR_APPLICATION_NOT_EXISTS) {
    HLOG_ERROR("------>CII_Kiv_CheckOSPin", rc);
    return rc == KIV_PIN_LOCKED ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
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
  // The 32-byte label, blank-padded as PKCS#11 gives it: up to its first
  // NUL, without the trailing blanks.
  size_t length = 0;
  while (length < 32 && pLabel[length] != '\0') ++length;
  while (length > 0 && pLabel[length - 1] == ' ') --length;
  if (CII_Kiv_SetUserLabel(token.device, std::span<const uint8_t>(pLabel, length)) != 0) {
    HLOG_ERROR("--------->CII_Kiv_SetUserLabel", 5);
  }
  const uint32_t written = CII_Kiv_WriteData(token.device, {});
  // The PINs verified to set the token up are not left verified on the card.
  CII_Kiv_ClearSecureState(token.device);
  if (written != 0) return CKR_GENERAL_ERROR;
  CII_FreeObjectsList(token);
  token.tokenInfo.flags |= CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}

CK_RV CI_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (hSession == 0) {
    HLOG_ERROR("------>hSession is NULL", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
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
  // Set with the SO PIN of the login: whatever the user PIN was, no try of
  // it is spent.
  if (!isUsbToken(token) || CII_Kiv_ResetUserPin(token.device, token.soPin, pin) != 0) {
    HLOG_ERROR("--------->CII_Kiv_ResetUserPin", 5);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CI_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if (const CK_RV rv = checkInitialized(); rv != CKR_OK) return rv;
  if (hSession == 0) {
    HLOG_ERROR("------>hSession is NULL", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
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
    const uint32_t rc = CII_Kiv_ChangeUserPin(token.device, oldPin, newPin);
    if (rc == KIV_PIN_LOCKED) {
      HLOG_ERROR("------>Pin is locked", CKR_PIN_LOCKED);
      return CKR_PIN_LOCKED;
    }
    if (rc != 0) {
      HLOG_ERROR("------>CII_Kiv_CheckPin incorrect", rc);
      return CKR_PIN_INCORRECT;
    }
  } else {
    if (const CK_RV rv = verifySoftPin(kSoftUserPinValue, oldPin); rv != CKR_OK) return rv;
    // The new PIN is stored as a new salted hash; where the setting cannot
    // be written, nothing changes.
    const std::string setting = makeSoftPinSetting(newPin);
    VELK_HKEY key = nullptr;
    bool written = velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kSettingsKey, VELK_KEY_ALL_ACCESS,
                                       &key) == 0;
    if (written) {
      written = velk_reg_set_value(key, kSoftUserPinValue, VELK_REG_SZ,
                                   reinterpret_cast<const uint8_t*>(setting.c_str()),
                                   static_cast<uint32_t>(setting.size() + 1)) == 0;
      velk_reg_close_key(key);
    }
    if (!written) {
      HLOG_ERROR("------>SoftTokenUserPin not written", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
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
    for (CK_ULONG done = 0; done < ulRandomLen;) {
      const int part = static_cast<int>(std::min<CK_ULONG>(ulRandomLen - done, 1 << 20));
      if (RAND_bytes(pRandomData + done, part) != 1) return CKR_FUNCTION_FAILED;
      done += static_cast<CK_ULONG>(part);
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

}  // namespace halvex
