// Devices: the device list, connections, serial number and label, the
// device authentication, erasing and creating the application.
#include "device_common.h"

#include <openssl/evp.h>

#include <array>

namespace halvex {

using device::Application;
using device::kLogFile;
using device::NameBuffer;
using device::PinBuffer;

uint32_t CII_Kiv_Initialize() { return 0; }

uint32_t CII_Kiv_GetDevNames(std::vector<std::string>* names) {
  names->clear();
  // The size first, then the list in a buffer of that size.
  ULONG size = 0;
  uint32_t rc = SKF_CALL(SKF_EnumDev, TRUE, nullptr, &size);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetDevNum", "SKF_EnumDev", rc);
    return rc;
  }
  if (size == 0) return SAR_OK;
  std::vector<char> list(size, '\0');
  rc = SKF_CALL(SKF_EnumDev, TRUE, list.data(), &size);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetDevNum", "SKF_EnumDev", rc);
    return rc;
  }
  const size_t end = std::min<size_t>(size, list.size());
  for (size_t at = 0; at < end;) {
    size_t stop = at;
    while (stop < end && list[stop] != '\0') ++stop;
    if (stop == at) break;  // the empty name ends the list
    names->emplace_back(list.data() + at, stop - at);
    at = stop + 1;
  }
  return SAR_OK;
}

uint32_t CII_Kiv_GetDevNum(uint32_t* count) {
  std::vector<std::string> names;
  const uint32_t rc = CII_Kiv_GetDevNames(&names);
  if (rc != SAR_OK) return rc;
  *count = static_cast<uint32_t>(names.size());
  return SAR_OK;
}

uint32_t CII_Kiv_ConnectDevice(const std::string& name, DEVHANDLE* device) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  const uint32_t rc = SKF_CALL(SKF_ConnectDev, text.data(), device);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetDeviceHandle SKF_ConnectDev", nullptr, rc);
    *device = nullptr;
    return CKR_DEVICE_ERROR;
  }
  return SAR_OK;
}

uint32_t CII_Kiv_GetDeviceHandle(DEVHANDLE* device, uint32_t n) {
  std::vector<std::string> names;
  if (CII_Kiv_GetDevNames(&names) != SAR_OK) return CKR_DEVICE_ERROR;
  if (names.empty()) {
    HLOG_ERROR("------------>CII_Kiv_GetDeviceHandle no device", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  if (n == 0 || n > names.size()) {
    HLOG_ERROR("------------>CII_Kiv_GetDeviceHandle device not found", n);
    return CKR_DEVICE_ERROR;
  }
  return CII_Kiv_ConnectDevice(names[n - 1], device);
}

uint32_t CII_Kiv_CloseDeviceHandle(DEVHANDLE device) {
  const uint32_t rc = SKF_CALL(SKF_DisConnectDev, device);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CloseDeviceHandle SKF_DisConnectDev", nullptr, rc);
    return CKR_DEVICE_ERROR;
  }
  return SAR_OK;
}

bool CII_Kiv_DeviceRemoved(DEVHANDLE device) {
  DEVINFO info{};
  return SKF_CALL(SKF_GetDevInfo, device, &info) == SAR_DEVICE_REMOVED;
}

namespace {
// A NUL-terminated field of at most `cap` characters.
std::string fieldText(const char* field, size_t cap) {
  size_t n = 0;
  while (n < cap && field[n] != '\0') ++n;
  return std::string(field, n);
}
}  // namespace

uint32_t CII_Kiv_GetDevSerailNum(DEVHANDLE device, std::string* serial) {
  DEVINFO info{};
  const uint32_t rc = SKF_CALL(SKF_GetDevInfo, device, &info);
  if (rc != SAR_OK) return rc;
  *serial = fieldText(info.SerialNumber, std::min<size_t>(32, sizeof info.SerialNumber));
  return SAR_OK;
}

uint32_t CII_Kiv_GetUserLabel(DEVHANDLE device, std::string* label) {
  DEVINFO info{};
  const uint32_t rc = SKF_CALL(SKF_GetDevInfo, device, &info);
  if (rc != SAR_OK) return rc;
  *label = fieldText(info.Label, std::min<size_t>(32, sizeof info.Label));
  return SAR_OK;
}

uint32_t CII_Kiv_SetUserLabel(DEVHANDLE device, std::span<const uint8_t> label) {
  char text[64] = {};
  std::memcpy(text, label.data(), std::min<size_t>(label.size(), sizeof text - 1));
  return SKF_CALL(SKF_SetLabel, device, text);
}

namespace {

// The device-authentication algorithms whose cryptogram the host makes
// itself: SM4 in ECB, or in CBC from a zero IV, which on one block is the
// same. The card keeps a key set with SKF_SetSymmKey until it is reset
// (closing the handle sends nothing) and has room for few, so a cryptogram
// made on the card leaves a session key behind each time.
// 0x01050000 is SM4 in ECB under another identifier.
bool hostMakesCryptogram(ULONG algId) {
  return algId == SGD_SM4_ECB || algId == SGD_SM4_CBC || algId == 0x01050000;
}

// SM4 of one 16-byte block under the device key; false when OpenSSL
// cannot (the block is then wiped).
bool sm4Block(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  int written = 0;
  const bool ok = ctx != nullptr && sm4 != nullptr &&
                  EVP_EncryptInit_ex2(ctx, sm4, key.data(), nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &written, in, 16) == 1 && written == 16;
  EVP_CIPHER_free(sm4);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) OPENSSL_cleanse(out, 16);
  return ok;
}

// The cryptogram made on the card under the device key set as a session
// key (the algorithms the host does not have).
uint32_t cardCryptogram(DEVHANDLE device, ULONG algId, const uint8_t* block, uint8_t* cryptogram,
                        ULONG* length) {
  DeviceSettings settings = currentDeviceSettings();
  HANDLE key = nullptr;
  uint32_t rc = SKF_CALL(SKF_SetSymmKey, device, settings.devAuthKey.data(), algId, &key);
  OPENSSL_cleanse(settings.devAuthKey.data(), settings.devAuthKey.size());
  if (rc != SAR_OK) {
    DEVICE_FAIL("Kiv_DevAuth", "SKF_SetSymmKey", rc);
    return rc;
  }
  BLOCKCIPHERPARAM param{};
  rc = SKF_CALL(SKF_EncryptInit, key, param);
  if (rc != SAR_OK) {
    SKF_CALL(SKF_CloseHandle, key);
    DEVICE_FAIL("Kiv_DevAuth", "SKF_EncryptInit", rc);
    return rc;
  }
  // 8 random bytes for the 8-byte-block algorithms, else 16 (8 random and
  // 8 zero bytes).
  const ULONG n = (algId == 0x1001 || algId == 0x2001) ? 8 : 16;
  rc = SKF_CALL(SKF_Encrypt, key, const_cast<uint8_t*>(block), n, cryptogram, length);
  SKF_CALL(SKF_CloseHandle, key);
  if (rc != SAR_OK) DEVICE_FAIL("Kiv_DevAuth", "SKF_Encrypt", rc);
  return rc;
}

}  // namespace

uint32_t CII_Kiv_DevAuth(DEVHANDLE device) {
  uint8_t block[32] = {};
  uint32_t rc = SKF_CALL(SKF_GenRandom, device, block, 8);
  if (rc != SAR_OK) {
    DEVICE_FAIL("Kiv_DevAuth", "SKF_GenRandom", rc);
    return rc;
  }
  DEVINFO info{};
  rc = SKF_CALL(SKF_GetDevInfo, device, &info);
  if (rc != SAR_OK) {
    DEVICE_FAIL("Kiv_DevAuth", "SKF_GetDevInfo", rc);
    return rc;
  }
  const ULONG algId = info.DevAuthAlgId;
  HLOG_DEBUG("======>Kiv_DevAuth->devInfo.DevAuthAlgId", algId);
  uint8_t cryptogram[32] = {};
  ULONG length = sizeof cryptogram;
  if (hostMakesCryptogram(algId)) {
    DeviceSettings settings = currentDeviceSettings();
    const bool made = sm4Block(settings.devAuthKey, block, cryptogram);
    OPENSSL_cleanse(settings.devAuthKey.data(), settings.devAuthKey.size());
    if (!made) {
      DEVICE_FAIL("Kiv_DevAuth", "SM4", SAR_FAIL);
      return SAR_FAIL;
    }
    length = 16;
  } else if (rc = cardCryptogram(device, algId, block, cryptogram, &length); rc != SAR_OK) {
    return rc;
  }
  rc = SKF_CALL(SKF_DevAuth, device, cryptogram, length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("Kiv_DevAuth", "SKF_DevAuth", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CII_Kiv_EraseDevice(DEVHANDLE device) {
  uint32_t rc = CII_Kiv_DevAuth(device);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_EraseDevice", "Kiv_DevAuth", rc);
    return rc;
  }
  NameBuffer name(kAppName);
  rc = SKF_CALL(SKF_DeleteApplication, device, name.text);
  if (rc != SAR_OK) DEVICE_WARN("CII_Kiv_EraseDevice", "SKF_DeleteApplication", rc);
  return SAR_OK;
}

uint32_t CII_Kiv_CreateOSPin(DEVHANDLE device, std::span<const uint8_t> soPin) {
  if (const uint32_t bad = CII_Kiv_CheckPinText(soPin); bad != 0) return bad;
  const DeviceSettings settings = currentDeviceSettings();
  PinBuffer so(soPin);
  PinBuffer user(settings.defaultUserPin);
  NameBuffer name(kAppName);
  HAPPLICATION app = nullptr;
  const uint32_t rc = SKF_CALL(SKF_CreateApplication, device, name.text, so.text(), kPinRetries,
                               user.text(), kPinRetries, kAppCreateFileRights, &app);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CreateOSPin", "SKF_CreateApplication", rc);
    return rc;
  }
  SKF_CALL(SKF_CloseApplication, app);
  return SAR_OK;
}

}  // namespace halvex
