/*
 * Reads and writes the four-byte popup flag under the key manager's HKLM key through RegistryKey.
 * Reading needs only read rights, while writing creates the key when it is missing.
 */
#include "settings/popup_setting.h"

#include <cstdint>

#include "settings/registry_key.h"

namespace quillset {
bool popupEnabled() {
  RegistryKey key;
  if (key.open(kKeyManagerKey, VELK_KEY_READ) != VELK_ERROR_SUCCESS) return false;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  const bool read =
      velk_reg_query_value(key.get(), kPopupValue, nullptr, data, &size) == VELK_ERROR_SUCCESS;
  // Any non-zero byte counts, so a stored 7 reads as on; a value of any other size reads as off.
  return read && size == 4 && (data[0] | data[1] | data[2] | data[3]) != 0;
}

bool setPopup(bool on) {
  RegistryKey key;
  if (key.create(kKeyManagerKey) != VELK_ERROR_SUCCESS) return false;
  const uint8_t value[4] = {static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
  return velk_reg_set_value(key.get(), kPopupValue, VELK_REG_DWORD, value, sizeof value) ==
         VELK_ERROR_SUCCESS;
}

}  // namespace quillset
