// Login and logout: the login state belongs to the token and every session
// of the token follows it. USB tokens verify the PIN on the card; the
// software token against salted PIN hashes in its settings.
#pragma once

#include "sessions.h"

#include <optional>
#include <span>
#include <string>

namespace halvex {

CK_RV CI_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen);
CK_RV CI_Logout(CK_SESSION_HANDLE hSession);

// The token's PIN length limits (ulMinPinLen..ulMaxPinLen); a PIN outside
// them is CKR_PIN_LEN_RANGE before anything reaches the card.
bool pinLengthInRange(const TOKEN_STRUCT& token, CK_ULONG length);

// Settings of the software token's PINs under HKLM "SOFTWARE\VELK\Halvex":
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" (32-byte hash).
inline constexpr char kSoftUserPinValue[] = "SoftTokenUserPin";
inline constexpr char kSoftSoPinValue[] = "SoftTokenSOPin";
// The software token's label, under the same key; "KivSoftToken" while
// none is written.
inline constexpr char kSoftLabelValue[] = "SoftTokenLabel";
// Checks a PIN against the setting `valueName`: CKR_OK, or
// CKR_PIN_INCORRECT (also without a setting, or with a malformed one).
CK_RV verifySoftPin(const char* valueName, std::span<const uint8_t> pin);
// The setting text for `pin` with a fresh random salt; empty when the
// hash cannot be made.
std::string makeSoftPinSetting(std::span<const uint8_t> pin, unsigned iterations = 100000);
// A software-token setting's text; none when it is not written (or not a
// string). An empty PIN setting is a PIN not set.
std::optional<std::string> readSoftSetting(const char* valueName);
// Writes the settings, all or none (one registry transaction):
// CKR_FUNCTION_FAILED when they cannot be written (HKLM is the
// administrator's).
struct SoftSetting {
  const char* name;
  std::string text;
};
CK_RV writeSoftSettings(std::span<const SoftSetting> settings);

}  // namespace halvex
