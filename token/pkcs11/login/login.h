// Login and logout: the login state belongs to the token and every session
// of the token follows it. USB tokens verify the PIN on the card; the
// software token against salted PIN hashes in its settings.
#pragma once

#include "sessions.h"

#include <optional>
#include <span>
#include <string>

namespace halvex {

class StoreLock;

CK_RV CI_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen);
CK_RV CI_Logout(CK_SESSION_HANDLE hSession);

// The answer to a USB token's PIN check or change (the device layer's
// result): CKR_PIN_INCORRECT only when the card refused the PIN,
// CKR_PIN_LOCKED when no try is left, CKR_DEVICE_ERROR when the check
// could not be carried out (the card or its lock could not be had).
CK_RV cardPinAnswer(uint32_t rc);

// The token's PIN length limits (ulMinPinLen..ulMaxPinLen); a PIN outside
// them is CKR_PIN_LEN_RANGE before anything reaches the card.
bool pinLengthInRange(const TOKEN_STRUCT& token, CK_ULONG length);

// The software token's settings: its SO and user PINs,
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" (32-byte hash; empty:
// not set), and its label ("KivSoftToken" while none is written). Each
// account keeps its own in the records file beside its store
// (store_files.h); a setting the account has none of yet is the machine's
// of the same name under HKLM "SOFTWARE\VELK\Halvex", which is only read.
inline constexpr char kSoftUserPinValue[] = "SoftTokenUserPin";
inline constexpr char kSoftSoPinValue[] = "SoftTokenSOPin";
inline constexpr char kSoftLabelValue[] = "SoftTokenLabel";
// Checks a PIN against the setting `valueName`: CKR_OK, CKR_PIN_INCORRECT
// (also with a malformed setting, or without an SO PIN),
// CKR_USER_PIN_NOT_INITIALIZED without a user PIN, CKR_DEVICE_ERROR when
// the records cannot be read.
CK_RV verifySoftPin(const char* valueName, std::span<const uint8_t> pin);
// The setting text for `pin` with a fresh random salt; empty when the
// hash cannot be made.
std::string makeSoftPinSetting(std::span<const uint8_t> pin, unsigned iterations = 100000);
// A setting's text; none when neither the account nor the machine has it
// (a machine value that is not a string counts as none), or when the
// account's records file is there but refused (a link, not the user's).
std::optional<std::string> readSoftSetting(const char* valueName);
// Writes the settings (by their record names) as the account's own, with
// its other records as they read now, in one replacement of its records
// file, under the software token's store lock `lock`: CKR_FUNCTION_FAILED
// when they cannot be written, and then nothing changed.
struct SoftSetting {
  const char* name;
  std::string text;
};
CK_RV writeSoftSettings(const StoreLock& lock, std::span<const SoftSetting> settings);

}  // namespace halvex
