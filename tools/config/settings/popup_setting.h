// "VELKPOPUP" under the key manager's key: open the authority's web page
// when a token is inserted.
#ifndef VELK_TOOLS_CONFIG_SETTINGS_POPUP_SETTING_H
#define VELK_TOOLS_CONFIG_SETTINGS_POPUP_SETTING_H

namespace quillset {

inline constexpr const char* kKeyManagerKey = "SOFTWARE\\VELK\\VELKUKeyManager";
inline constexpr const char* kPopupValue = "VELKPOPUP";

// True when the value reads as a non-zero four-byte number (read rights).
bool popupEnabled();
// Writes 1 or 0 as a DWORD. False when it could not be written.
bool setPopup(bool on);

}  // namespace quillset

#endif
