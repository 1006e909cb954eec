// The device layer's two settings: the device-authentication key and the
// default user PIN of a new application, read from the registry.
#include "device_common.h"

#include "velk/immortal.h"

#include <memory>
#include "velk/registry.h"

#include <mutex>

namespace halvex {
namespace {

std::mutex& settingsMutex() {
  static velk::Immortal<std::mutex> m;
  return m.value;
}
DeviceSettings& settings() {
  static velk::Immortal<DeviceSettings> s(defaultDeviceSettings());
  return s.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void freeSettings() { std::destroy_at(&settings()); }

}  // namespace

DeviceSettings defaultDeviceSettings() {
  // The token maker's factory device key and the default user PIN.
  static constexpr char kKey[] = "9071350624081735";
  DeviceSettings s;
  std::memcpy(s.devAuthKey.data(), kKey, s.devAuthKey.size());
  s.defaultUserPin = "40620937";
  return s;
}

void CII_LoadDeviceSettings() {
  using device::kLogFile;
  DeviceSettings loaded = defaultDeviceSettings();
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kSettingsKey, VELK_KEY_READ, &key) ==
      VELK_ERROR_SUCCESS) {
    uint8_t buffer[kPinBufferSize] = {};
    uint32_t type = 0;
    uint32_t size = sizeof buffer;
    const int32_t keyRc = velk_reg_query_value(key, "DevAuthKey", &type, buffer, &size);
    if (keyRc == VELK_ERROR_SUCCESS && type == VELK_REG_BINARY && size == 16) {
      std::memcpy(loaded.devAuthKey.data(), buffer, 16);
    } else if (keyRc != VELK_ERROR_FILE_NOT_FOUND) {
      HLOG_WARN("------------>CII_LoadDeviceSettings DevAuthKey", keyRc);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    size = sizeof buffer;
    const int32_t pinRc = velk_reg_query_value(key, "DefaultUserPin", &type, buffer, &size);
    // A string of 1 to 63 characters with its NUL.
    if (pinRc == VELK_ERROR_SUCCESS && type == VELK_REG_SZ && size >= 2 &&
        buffer[size - 1] == '\0' && std::memchr(buffer, '\0', size - 1) == nullptr) {
      loaded.defaultUserPin.assign(reinterpret_cast<const char*>(buffer), size - 1);
    } else if (pinRc != VELK_ERROR_FILE_NOT_FOUND) {
      HLOG_WARN("------------>CII_LoadDeviceSettings DefaultUserPin", pinRc);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    velk_reg_close_key(key);
  }
  std::lock_guard lock(settingsMutex());
  settings() = loaded;
}

DeviceSettings currentDeviceSettings() {
  std::lock_guard lock(settingsMutex());
  return settings();
}

uint32_t CII_Kiv_CheckPinText(std::span<const uint8_t> pin) {
  if (pin.size() >= kPinBufferSize) return CKR_PIN_LEN_RANGE;
  if (!pin.empty() && std::memchr(pin.data(), '\0', pin.size()) != nullptr) return CKR_PIN_INVALID;
  return 0;
}

}  // namespace halvex
