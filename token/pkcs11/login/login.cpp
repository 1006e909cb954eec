// C_Login and C_Logout.
#include "login.h"

#include "card_login.h"
#include "device_layer.h"
#include "halvex_log.h"
#include "object_store.h"

namespace halvex {
namespace {

constexpr char kLogFile[] = "login";

// Moves every session of the token from one state to another.
void moveSessions(TOKEN_STRUCT& token, CK_STATE from, CK_STATE to) {
  for (SessionNode& s : token.sessions) {
    if (s.info.state == from) s.info.state = to;
  }
}

// The PIN check of either token kind; CKR_OK, CKR_PIN_LOCKED,
// CKR_PIN_INCORRECT, CKR_USER_PIN_NOT_INITIALIZED (a blank USB token has
// no user PIN), or a refused PIN text.
CK_RV checkPin(TOKEN_STRUCT& token, std::span<const uint8_t> pin, CK_USER_TYPE userType) {
  if (!pinLengthInRange(token, pin.size())) {
    HLOG_ERROR("------>ulPinLen", CKR_PIN_LEN_RANGE);
    return CKR_PIN_LEN_RANGE;
  }
  if (const uint32_t bad = CII_Kiv_CheckPinText(pin); bad != 0) return bad;
  if (!isUsbToken(token)) {
    HLOG_DEBUG(userType == CKU_SO ? "======>Soft SO Login" : "======>Soft User Login", 0);
    const CK_RV rv = verifySoftPin(userType == CKU_SO ? kSoftSoPinValue : kSoftUserPinValue, pin);
    if (userType == CKU_USER && (rv == CKR_OK || rv == CKR_PIN_INCORRECT)) {
      token.softUserPinFailed = rv != CKR_OK;
    }
    return rv;
  }
  HLOG_DEBUG(userType == CKU_SO ? "======>Hard SO Login" : "======>Hard User Login", token.tokenId);
  const uint32_t rc =
      CII_Kiv_CheckPin(token.device, pin, userType == CKU_SO ? kPinSo : kPinUser);
  if (rc == SAR_APPLICATION_NOT_EXISTS && userType == CKU_USER) {
    HLOG_ERROR("------>blank token: no user PIN", CKR_USER_PIN_NOT_INITIALIZED);
    return CKR_USER_PIN_NOT_INITIALIZED;
  }
  if (const CK_RV rv = cardPinAnswer(rc); rv != CKR_OK) return rv;
  if (userType == CKU_SO) token.soPin.assign(pin.begin(), pin.end());
  return CKR_OK;
}

}  // namespace

CK_RV cardPinAnswer(uint32_t rc) {
  switch (rc) {
    case 0:
      return CKR_OK;
    case KIV_PIN_LOCKED:
      HLOG_ERROR("------>Pin is locked", CKR_PIN_LOCKED);
      return CKR_PIN_LOCKED;
    case SAR_PIN_INCORRECT:
    case SAR_PIN_INVALID:
    case SAR_PIN_LEN_RANGE:
      HLOG_ERROR("------>CII_Kiv_CheckPin incorrect", rc);
      return CKR_PIN_INCORRECT;
    default:
      // Nothing was checked: the card, or the lock every program takes
      // before it, could not be had.
      HLOG_ERROR("------>PIN not checked", rc);
      return CKR_DEVICE_ERROR;
  }
}

bool pinLengthInRange(const TOKEN_STRUCT& token, CK_ULONG length) {
  return length >= token.tokenInfo.ulMinPinLen && length <= token.tokenInfo.ulMaxPinLen;
}

CK_RV CI_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
  CII_LogSessionHandle(hSession);
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  // No token here has a protected authentication path (a PIN pad): a PIN
  // is always given.
  if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
  const std::span<const uint8_t> pin(pPin, ulPinLen);
  // A USB token's card is asked before a PIN reaches it whether another
  // program re-initialised the token: a session of the old token logs in to
  // no new one, it ends as a removed token's does.
  if (isUsbToken(token) && pinLengthInRange(token, ulPinLen) && tokenReinitialised(token, true)) {
    HLOG_ERROR("------>the session's token was re-initialised", CKR_DEVICE_REMOVED);
    return CKR_DEVICE_REMOVED;
  }

  if (userType == CKU_SO) {
    HLOG_DEBUG("======>SO Login", 0);
    if (token.soLoggedIn != 0) {
      HLOG_ERROR("------>CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN);
      return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (token.userLoggedIn != 0) {
      HLOG_ERROR("------>CKR_USER_ANOTHER_ALREADY_LOGGED_IN", CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    for (const SessionNode& s : token.sessions) {
      if (s.info.state == CKS_RO_PUBLIC_SESSION) {
        HLOG_ERROR("------>CKR_SESSION_READ_ONLY_EXISTS", CKR_SESSION_READ_ONLY_EXISTS);
        return CKR_SESSION_READ_ONLY_EXISTS;
      }
    }
    const CardLoginLock lock(token);
    if (const CK_RV rv = checkPin(token, pin, CKU_SO); rv != CKR_OK) return rv;
    holdCardLogin(token);
    moveSessions(token, CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS);
    token.soLoggedIn = 1;
    return CKR_OK;
  }
  if (userType == CKU_USER) {
    HLOG_DEBUG("======>User Login", 0);
    if (token.userLoggedIn != 0) {
      HLOG_ERROR("------>CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN);
      return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (token.soLoggedIn != 0) {
      HLOG_ERROR("------>CKR_USER_ANOTHER_ALREADY_LOGGED_IN", CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    const CardLoginLock lock(token);
    if (const CK_RV rv = checkPin(token, pin, CKU_USER); rv != CKR_OK) return rv;
    if (isUsbToken(token)) {
      HLOG_DEBUG("======>Hard User Login Success", 0);
      holdCardLogin(token);
      // The store file is made once; a token whose file was found keeps it.
      if (!token.storeFileFound) {
        if (const uint32_t rc = CII_Kiv_CreateFile(token.device); rc != 0) {
          HLOG_ERROR("------>CII_Kiv_CreateFile", rc);
          // No login: the PIN the card accepted is not left verified.
          endCardLogin(token);
          return CKR_GENERAL_ERROR;
        }
        token.storeFileFound = true;
      }
    }
    moveSessions(token, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS);
    moveSessions(token, CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS);
    token.userLoggedIn = 1;
    return CKR_OK;
  }
  if (userType == 2) HLOG_ERROR("------>CKU_CONTEXT_SPECIFIC is not supportted", 0);
  HLOG_ERROR("------>CKR_USER_TYPE_INVALID", CKR_USER_TYPE_INVALID);
  return CKR_USER_TYPE_INVALID;
}

CK_RV CI_Logout(CK_SESSION_HANDLE hSession) {
  CII_LogSessionHandle(hSession);
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  if (token.soLoggedIn != 0 || token.userLoggedIn != 0) {
    HLOG_DEBUG(token.soLoggedIn != 0 ? "======>SO Logout" : "======>User Logout", 0);
    endLogin(token);
    return CKR_OK;
  }
  HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
  return CKR_USER_NOT_LOGGED_IN;
}

}  // namespace halvex
