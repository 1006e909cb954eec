/*
 * Translates card status words into SKF result codes. Each operation names a StatusTable value,
 * which indexes kTables directly by position. Each table is a short list of rows matched in order
 * under a mask, and the first match gives the result. CommandFailure puts logging in front of
 * MapStatusWord: it writes the raw word to the error log, then maps it. A compile-time check keeps
 * kTables in enum order, because the lookup relies on position rather than on a search.
 */
#include "cos/status_words.h"

#include <algorithm>
#include <array>
#include <span>

#include "cos/command_set.h"
#include "cos/commands.h"
#include "log/kiv_log.h"
#include "skf/skf.h"

namespace pemberx {

namespace {

// One row: the status words w with (w & mask) == sw give `result`.
struct Row {
  // Expected value of the status word after masking.
  std::uint16_t sw;
  // SKF result returned when this row matches.
  std::uint32_t result;
  // With the default mask a row matches only that exact word, since words of 0xFFFF and above are
  // refused before the scan.
  std::uint16_t mask = 0xFFFF;
};

// Mask FFF0 ignores the low nibble, so 63C0..63CF all match. For example, 0x63C5 & 0xFFF0 = 0x63C0
// gives SAR_PIN_INCORRECT, and the count itself is left to RetriesLeft. Shared by the device-auth,
// change-auth-key, verify and change PIN tables.
constexpr Row kRetry{0x63C0, SAR_PIN_INCORRECT, 0xFFF0};

// Used by every operation that has no table of its own.
constexpr Row kCommon[] = {
    {0x6700, SAR_INDATALENERR},   {0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6A84, SAR_NO_ROOM},        {0x6A86, SAR_INVALIDPARAMERR},
    {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A94, SAR_CONTAINER_ERR},
};
constexpr Row kGenRandom[] = {{0x6700, SAR_INDATALENERR}, {0x6A86, SAR_INVALIDPARAMERR}};
constexpr Row kGetDevInfo[] = {{0x6A86, SAR_INVALIDPARAMERR}, {0x6C00, SAR_INDATALENERR}};
// The same word can mean different things per table: 6982 is SAR_USER_NOT_LOGGED_IN in the common
// table but SAR_SECURITY_STATE_ERR here.
constexpr Row kSetLabel[] = {
    {0x6700, SAR_INDATALENERR}, {0x6982, SAR_SECURITY_STATE_ERR}, {0x6A86, SAR_INVALIDPARAMERR}};
constexpr Row kDevAuth[] = {{0x6700, SAR_INDATALENERR}, {0x6983, SAR_DEV_AUTH_BLOCKED},
                            {0x6A86, SAR_INVALIDPARAMERR}, kRetry};
constexpr Row kChangeDevAuthKey[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_SECURITY_STATE_ERR},
                                     {0x6983, SAR_DEV_AUTH_BLOCKED}, {0x6A86, SAR_INVALIDPARAMERR},
                                     kRetry};
// 6983 is a locked PIN here but a blocked device authentication in kDevAuth and kChangeDevAuthKey.
constexpr Row kVerifyPin[] = {{0x6700, SAR_INDATALENERR}, {0x6983, SAR_PIN_LOCKED},
                              {0x6986, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR},
                              kRetry};
// Row order matters only where masks overlap. 6A80 after kRetry is harmless, since 0x6A80 & 0xFFF0
// is 0x6A80, not 0x63C0.
constexpr Row kChangePin[] = {{0x6700, SAR_INDATALENERR},        {0x6983, SAR_PIN_LOCKED},
                              {0x6986, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR},
                              kRetry,                            {0x6A80, SAR_INDATAERR}};
constexpr Row kGetPinInfo[] = {{0x6986, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR},
                               {0x6C03, SAR_INDATALENERR}};
constexpr Row kClearSecureState[] = {
    {0x6700, SAR_INDATALENERR}, {0x698A, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR}};
constexpr Row kCreateApplication[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                                      {0x6A84, SAR_NO_ROOM}, {0x6A86, SAR_INVALIDPARAMERR},
                                      {0x6A89, SAR_APPLICATION_EXISTS}};
// Here a missing application is 6A8B, not the 6A88 used in the file and container tables.
constexpr Row kOpenApplication[] = {{0x6700, SAR_INDATALENERR}, {0x6A86, SAR_INVALIDPARAMERR},
                                    {0x6A8A, SAR_APPLICATION_NAME_INVALID},
                                    {0x6A8B, SAR_APPLICATION_NOT_EXISTS}};
// In this table 6982 means the delete was denied, not that the user is not logged in.
constexpr Row kDeleteApplication[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_DELETE_APP_DENIED},
                                      {0x6A86, SAR_INVALIDPARAMERR},
                                      {0x6A8B, SAR_APPLICATION_NOT_EXISTS}};
constexpr Row kCreateFile[] = {{0x6700, SAR_INDATALENERR},  {0x6982, SAR_USER_NOT_LOGGED_IN},
                               {0x6A84, SAR_NO_ROOM},       {0x6A86, SAR_INVALIDPARAMERR},
                               {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A92, SAR_FILE_ALREADY_EXIST}};
constexpr Row kFileAccess[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                               {0x6A86, SAR_INVALIDPARAMERR}, {0x6A88, SAR_APPLICATION_NOT_EXISTS},
                               {0x6A93, SAR_FILE_NOT_EXIST}};
// Like kFileAccess plus 6E01 for a read outside the file's range.
constexpr Row kReadFile[] = {{0x6700, SAR_INDATALENERR},   {0x6982, SAR_USER_NOT_LOGGED_IN},
                             {0x6A86, SAR_INVALIDPARAMERR}, {0x6A88, SAR_APPLICATION_NOT_EXISTS},
                             {0x6A93, SAR_FILE_NOT_EXIST},  {0x6E01, SAR_READ_FILE_RANGE_ERR}};
constexpr Row kEnumeration[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                                {0x6A86, SAR_INVALIDPARAMERR}, {0x6A88, SAR_APPLICATION_NOT_EXISTS}};
constexpr Row kOpenContainer[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                                  {0x6A84, SAR_NO_ROOM},      {0x6A86, SAR_INVALIDPARAMERR},
                                  {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A91, SAR_CONTAINER_ERR}};
constexpr Row kDeleteContainer[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                                    {0x6A86, SAR_INVALIDPARAMERR},
                                    {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A91, SAR_CONTAINER_ERR}};
constexpr Row kCreateContainer[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                                    {0x6A84, SAR_NO_ROOM},      {0x6A86, SAR_INVALIDPARAMERR},
                                    {0x6A88, SAR_APPLICATION_NOT_EXISTS},
                                    {0x6E02, SAR_CREATE_CONTAINER_ERR}};
constexpr Row kCloseContainer[] = {{0x6700, SAR_INDATALENERR}, {0x6A86, SAR_INVALIDPARAMERR},
                                   {0x6A8B, SAR_APPLICATION_NOT_EXISTS}};
constexpr Row kSealData[] = {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_USER_NOT_LOGGED_IN},
                             {0x6A84, SAR_NO_ROOM}, {0x6A86, SAR_INVALIDPARAMERR}};

// Ties an enum value to its rows. The id is read only by the compile-time order check; lookup goes
// by position.
struct Table {
  StatusTable id;
  std::span<const Row> rows;
};

// In the order of StatusTable.
constexpr Table kTables[] = {
    {StatusTable::common, kCommon},
    {StatusTable::genRandom, kGenRandom},
    {StatusTable::getDevInfo, kGetDevInfo},
    {StatusTable::setLabel, kSetLabel},
    {StatusTable::devAuth, kDevAuth},
    {StatusTable::changeDevAuthKey, kChangeDevAuthKey},
    {StatusTable::verifyPin, kVerifyPin},
    {StatusTable::changePin, kChangePin},
    {StatusTable::getPinInfo, kGetPinInfo},
    {StatusTable::clearSecureState, kClearSecureState},
    {StatusTable::createApplication, kCreateApplication},
    {StatusTable::openApplication, kOpenApplication},
    {StatusTable::deleteApplication, kDeleteApplication},
    {StatusTable::createFile, kCreateFile},
    {StatusTable::fileAccess, kFileAccess},
    {StatusTable::readFile, kReadFile},
    {StatusTable::enumeration, kEnumeration},
    {StatusTable::openContainer, kOpenContainer},
    {StatusTable::deleteContainer, kDeleteContainer},
    {StatusTable::createContainer, kCreateContainer},
    {StatusTable::closeContainer, kCloseContainer},
    {StatusTable::sealData, kSealData},
    {StatusTable::allCardStatus, {}},
};

// True only if each entry's id equals its position and the count reaches allCardStatus. An enum
// value added without a matching entry, or in another place, fails to compile.
constexpr bool TablesInEnumOrder() {
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    if (static_cast<std::size_t>(kTables[i].id) != i) return false;
  }
  return std::size(kTables) == static_cast<std::size_t>(StatusTable::allCardStatus) + 1;
}
static_assert(TablesInEnumOrder());

}  // namespace

std::uint32_t MapStatusWord(StatusTable table, std::uint32_t statusWord) {
  const auto index = static_cast<std::size_t>(table);
  // A card taken out or reset under the connection is a removed device.
  if (statusWord == kCardGoneSw) return SAR_DEVICE_REMOVED;
  // 0xFFFF and 0xFFFFFFFF (a failed exchange) match no row.
  if (index >= std::size(kTables) || statusWord >= 0xFFFFu) return SAR_CARD_STATUS_ERR;
  // First match wins. For example, 0x63C5 under verifyPin misses 6700, 6983, 6986 and 6A86, then
  // matches kRetry. allCardStatus has no rows, so every word reaching this loop under it falls
  // through.
  for (const Row& row : kTables[index].rows) {
    if ((statusWord & row.mask) == row.sw) return row.result;
  }
  // A word with no matching row falls back to the generic card-status error.
  return SAR_CARD_STATUS_ERR;
}

std::uint32_t CommandFailure(const CommandDescriptor& command, StatusTable table,
                             std::uint32_t statusWord) {
  // Logged before mapping, so the raw word is kept even when the mapping collapses it to
  // SAR_CARD_STATUS_ERR.
  KIV_LOG_ERROR(command.logLine, statusWord);
  return MapStatusWord(table, statusWord);
}

}  // namespace pemberx
