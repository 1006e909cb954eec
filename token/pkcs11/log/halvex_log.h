// Halvex's log: a debug file for DEBUG entries and an error file for all
// others, configured from the environment at every C_Initialize and silent
// before the first. By default both are the account's own, in its Halvex
// folder (account_folder.h); a file is only ever appended to when it is a
// regular file of the account's, never through a link. Dumps of sessions,
// classes, attributes and templates write secret values by their length
// only.
#pragma once

#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <span>
#include <string>

namespace halvex {

enum LogLevel : int { kLogFatal = 1, kLogError = 2, kLogWarn = 3, kLogDebug = 4 };

// Loads the settings from KIV_LOG_DEBUG_FILE, KIV_LOG_ERROR_FILE,
// KIV_LOG_SIZE and KIV_LOG_LEVEL; 0.
int CII_LogInit();

// Writes one entry when `level` is at most the configured level. `file` is
// the caller's source name as it appears after FILE:. `data` (may be null)
// is dumped in hex; `length` is printed when not 0.
int CII_LogWrite(const char* file, const char* message, int level, int line, uint32_t code,
                 const void* data, int length);

// Whether an entry of `level` would be written now: callers skip making
// the text of one that would not.
bool CII_LogWrites(int level);

// Copies the log into the backup (appending) and empties it: 0 done, 1 the
// log is held by another writer, -1 failure (also when either is not a
// regular file of the account's).
int CII_LogBackup(const char* logPath, const char* backupPath);

// The local time, mode 1 "%Y-%m-%d %H:%M:%S", mode 0 "%Y%m%d%H%M%S".
std::string CII_LogTimeText(int mode);

// The settings as loaded (for the tests and the dumps).
struct LogSettings {
  std::string programName;
  // Empty while a file in the account's folder (the default) is not found
  // yet: the first entry for it looks again, making the user's data folder
  // where that is the place (never "c/halvex" in a root of the user's own).
  std::string debugPath;
  std::string errorPath;
  bool debugInAccountFolder = false;
  bool errorInAccountFolder = false;
  int32_t sizeLimit = 10;
  int32_t level = 0;
};
LogSettings currentLogSettings();

// ---- dumps (DEBUG entries, code 0) ---------------------------------------
void CII_LogSessionHandle(CK_SESSION_HANDLE handle);
void CII_LogObjectClass(CK_OBJECT_CLASS objectClass);
void CII_LogAttributeName(CK_ATTRIBUTE_TYPE type);
void CII_LogMechanismName(CK_MECHANISM_TYPE mechanism);

// One attribute as the dumps see it: its type and value bytes.
struct LoggedAttribute {
  CK_ATTRIBUTE_TYPE type;
  std::span<const uint8_t> value;
};
// True when the value is written by its length only: CKA_VALUE of anything
// but a certificate (`objectClass` unknown counts as secret) and the
// private RSA components.
bool isSecretAttribute(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS* objectClass);
// The usage flags: CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
// CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE.
bool isUsageAttribute(CK_ATTRIBUTE_TYPE type);
// True when a dump writes the value itself: never a secret one (above),
// and of a private object only the attributes that describe it (class,
// types and boolean flags).
bool isShownInDumps(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS* objectClass,
                    bool privateObject);

// For each attribute its name entry, then "===============>Attribute Value:"
// with its value (values not shown by length only).
void CII_LogAttributeList(std::span<const LoggedAttribute> attributes, bool privateObject = false);
// The object dump: token and private bytes, then its attributes.
void CII_LogObjectList(uint8_t tokenFlag, uint8_t privateFlag,
                       std::span<const LoggedAttribute> attributes);
// A caller's template: type, name and value of each attribute. The class a
// template names is not trusted for CKA_VALUE, which is written by its
// length; `privateObject` (or CKA_PRIVATE true in the template) writes
// every value but the describing ones by its length.
void CII_LogTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool privateObject = false);

// A new random container name (25 to 30 characters, no terminator) into
// `name`, its length into *length; CKR_OK. `name` holds at least 32 bytes.
CK_RV CIII_GenRandomName(std::span<uint8_t, 32> name, uint32_t* length);

}  // namespace halvex

// Entries with the caller's source name (a constexpr kLogFile in scope) and
// line.
#define HLOG(level, message, code) \
  ::halvex::CII_LogWrite(kLogFile, message, level, __LINE__, static_cast<uint32_t>(code), nullptr, 0)
#define HLOG_DATA(level, message, code, data, length)                                      \
  ::halvex::CII_LogWrite(kLogFile, message, level, __LINE__, static_cast<uint32_t>(code), \
                         data, static_cast<int>(length))
#define HLOG_ERROR(message, code) HLOG(::halvex::kLogError, message, code)
#define HLOG_WARN(message, code) HLOG(::halvex::kLogWarn, message, code)
#define HLOG_DEBUG(message, code) HLOG(::halvex::kLogDebug, message, code)
