// Creating and destroying token records and filling their token information.
#include "token_record.h"

#include "card_login.h"
#include "device_layer.h"
#include "halvex_log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace halvex {
namespace {

constexpr char kLogFile[] = "ftoken";

// A text field: the text up to its first NUL, cut to the field and
// blank-padded, without a terminator.
template <size_t N>
void blankField(CK_UTF8CHAR (&field)[N], std::string_view text) {
  std::memset(field, ' ', N);
  text = text.substr(0, text.find('\0'));
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace

CK_RV CII_InitTokenInfo(uint32_t tokenId, const std::string& deviceName, CK_TOKEN_INFO* info,
                        DEVHANDLE* device, std::string* wholeSerial) {
  if (info == nullptr || device == nullptr) {
    HLOG_ERROR("--------->CII_InitTokenInfo", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  *info = CK_TOKEN_INFO{};
  info->hardwareVersion = {2, 0};
  info->firmwareVersion = {2, 0};
  std::memset(info->utcTime, ' ', sizeof info->utcTime);
  std::string label;
  std::string serial;
  if (tokenId == kSoftTokenId) {
    label = kSoftTokenLabel;
    serial = "SoftTokenSerial";
    // The software token needs no initialisation: its store is made on
    // first write. Reporting it uninitialised made clients refuse to sign
    // or decipher with its keys.
    // Its private objects and its keys need the user PIN, as a USB token's
    // do: the flag says so whether or not the user is logged in. Whether
    // its user PIN is set, and its label, come from its settings when the
    // token information is asked for. No dual-function operation is run.
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    *device = nullptr;
  } else {
    // Whether the card holds its application (and so its PINs) is read
    // from the card whenever the token information is asked for.
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    DEVHANDLE connected = nullptr;
    const uint32_t rc = CII_Kiv_ConnectDevice(deviceName, &connected);
    if (rc != 0) {
      HLOG_ERROR("------------>CII_Kiv_GetDeviceHandle", rc);
      return rc;
    }
    if (CII_Kiv_GetUserLabel(connected, &label) != 0) {
      HLOG_ERROR("------------>CII_Kiv_GetUserLabel", 0);
      label.clear();
    }
    const uint32_t serialRc = CII_Kiv_GetDevSerailNum(connected, &serial);
    if (serialRc != 0) {
      HLOG_ERROR("------------>CII_Kiv_GetDevSerailNum", serialRc);
      serial.clear();
    }
    if (wholeSerial != nullptr) *wholeSerial = serial;
    *device = connected;
  }
  blankField(info->label, label);
  blankField(info->manufacturerID, "KIV CO.,LTD");
  blankField(info->model, "USB key");
  // The serial number: its first 16 characters, blank-padded.
  blankField(info->serialNumber, serial);
  info->ulMaxSessionCount = 2000;
  info->ulMaxRwSessionCount = 2000;
  info->ulSessionCount = 0;
  info->ulRwSessionCount = 0;
  info->ulMaxPinLen = 32;
  info->ulMinPinLen = 1;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  return CKR_OK;
}

CK_RV CIII_CreateTokenStruct(TokenPtr* out, uint32_t tokenId, const std::string& deviceName) {
  TokenPtr token;
  try {
    token = std::make_unique<TOKEN_STRUCT>();
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("------------>CIII_CreateTokenStruct", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  HLOG_DEBUG("============>CIII_CreateTokenStruct tokenId", tokenId);
  CK_RV rv =
      CII_InitTokenInfo(tokenId, deviceName, &token->tokenInfo, &token->device, &token->serial);
  if (rv != CKR_OK) return rv;
  token->tokenId = tokenId;
  token->deviceName = tokenId == kSoftTokenId ? std::string() : deviceName;
  rv = CII_InitMechanism(&token->mechanisms,
                         tokenId == kSoftTokenId ? kSoftTokenKind : kUsbTokenKind);
  if (rv != CKR_OK) {
    if (token->device != nullptr) CII_Kiv_CloseDeviceHandle(token->device);
    return rv;
  }
  clearAbandonedLogin(*token);
  *out = std::move(token);
  return CKR_OK;
}

CK_RV CIII_DestoryTokenStruct(TokenPtr token) {
  if (!token) {
    HLOG_DEBUG("============>CIII_DestoryTokenStruct", 0);
    return CKR_OK;
  }
  // A login still held ends on the card too (the library is finalised, or
  // the token goes), unless another program holds one.
  if (token->userLoggedIn != 0 || token->soLoggedIn != 0) endCardLogin(*token);
  token->sessionCounter = 0;
  token->objectCounter = 0;
  token->sessions.clear();
  CII_FreeObjectsList(*token);
  CII_FreeMechanismList(&token->mechanisms);
  if (token->device != nullptr) {
    CII_Kiv_CloseDeviceHandle(token->device);
    token->device = nullptr;
  }
  token->soLoggedIn = 0;
  token->userLoggedIn = 0;
  wipeSoPin(*token);
  token->tokenInfo = CK_TOKEN_INFO{};
  return CKR_OK;
}

void setTokenLabel(CK_TOKEN_INFO& info, std::string_view label) { blankField(info.label, label); }

void wipeSoPin(TOKEN_STRUCT& token) {
  if (!token.soPin.empty()) OPENSSL_cleanse(token.soPin.data(), token.soPin.size());
  token.soPin.clear();
}

CK_RV CII_FreeObjectsList(TOKEN_STRUCT& token) {
  HLOG_DEBUG("=========>Free all object lists", 0);
  token.sessionObjects.clear();
  HLOG_DEBUG("=========>Free session object success", 0);
  token.tokenObjects.clear();
  HLOG_DEBUG("=========>Free Token object success", 0);
  return CKR_OK;
}

}  // namespace halvex
