// Every row of every status-word table, the retry range and the default.
#include "cos/status_words.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "skf/skf.h"

namespace pemberx {
namespace {

using Rows = std::map<std::uint32_t, std::uint32_t>;
using T = StatusTable;

// The rows of the common table; kPinRows below is shared by verifyPin and changePin, the latter
// extended through With.
const Rows kCommonRows = {{0x6700, SAR_INDATALENERR},   {0x6982, SAR_USER_NOT_LOGGED_IN},
                          {0x6A84, SAR_NO_ROOM},        {0x6A86, SAR_INVALIDPARAMERR},
                          {0x6A88, SAR_APPLICATION_NOT_EXISTS}, {0x6A94, SAR_CONTAINER_ERR}};
const Rows kPinRows = {{0x6700, SAR_INDATALENERR},
                       {0x6983, SAR_PIN_LOCKED},
                       {0x6986, SAR_COMMAND_NOT_ALLOWED},
                       {0x6A86, SAR_INVALIDPARAMERR}};

// Takes rows by value and returns the union; std::map::insert leaves an existing key alone, so on
// a status word present in both maps, the entry from rows wins over the one from more.
Rows With(Rows rows, const Rows& more) {
  rows.insert(more.begin(), more.end());
  return rows;
}

// What one table must do: map exactly the listed rows, map 63C0..63CF to SAR_PIN_INCORRECT when
// retryRange is set, and give SAR_CARD_STATUS_ERR for anything else.
struct TableCase {
  StatusTable table;
  Rows rows;
  bool retryRange;  // 63C0..63CF give SAR_PIN_INCORRECT
};

// Built once on first call and returned by reference to the same static vector. The test requires
// exactly allCardStatus + 1 entries, so this list has to grow with StatusTable.
const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> tables = {
      {T::common, kCommonRows, false},
      {T::genRandom, {{0x6700, SAR_INDATALENERR}, {0x6A86, SAR_INVALIDPARAMERR}}, false},
      {T::getDevInfo, {{0x6A86, SAR_INVALIDPARAMERR}, {0x6C00, SAR_INDATALENERR}}, false},
      {T::setLabel,
       {{0x6700, SAR_INDATALENERR}, {0x6982, SAR_SECURITY_STATE_ERR}, {0x6A86, SAR_INVALIDPARAMERR}},
       false},
      {T::devAuth,
       {{0x6700, SAR_INDATALENERR}, {0x6983, SAR_DEV_AUTH_BLOCKED}, {0x6A86, SAR_INVALIDPARAMERR}},
       true},
      {T::changeDevAuthKey,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_SECURITY_STATE_ERR},
        {0x6983, SAR_DEV_AUTH_BLOCKED},
        {0x6A86, SAR_INVALIDPARAMERR}},
       true},
      {T::verifyPin, kPinRows, true},
      {T::changePin, With(kPinRows, {{0x6A80, SAR_INDATAERR}}), true},
      {T::getPinInfo,
       {{0x6986, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR}, {0x6C03, SAR_INDATALENERR}},
       false},
      {T::clearSecureState,
       {{0x6700, SAR_INDATALENERR}, {0x698A, SAR_COMMAND_NOT_ALLOWED}, {0x6A86, SAR_INVALIDPARAMERR}},
       false},
      {T::createApplication,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A84, SAR_NO_ROOM},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A89, SAR_APPLICATION_EXISTS}},
       false},
      {T::openApplication,
       {{0x6700, SAR_INDATALENERR},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A8A, SAR_APPLICATION_NAME_INVALID},
        {0x6A8B, SAR_APPLICATION_NOT_EXISTS}},
       false},
      {T::deleteApplication,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_DELETE_APP_DENIED},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A8B, SAR_APPLICATION_NOT_EXISTS}},
       false},
      {T::createFile,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A84, SAR_NO_ROOM},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A92, SAR_FILE_ALREADY_EXIST}},
       false},
      {T::fileAccess,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A93, SAR_FILE_NOT_EXIST}},
       false},
      {T::readFile,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A93, SAR_FILE_NOT_EXIST},
        {0x6E01, SAR_READ_FILE_RANGE_ERR}},
       false},
      {T::enumeration,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS}},
       false},
      {T::openContainer,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A84, SAR_NO_ROOM},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A91, SAR_CONTAINER_ERR}},
       false},
      {T::deleteContainer,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A91, SAR_CONTAINER_ERR}},
       false},
      {T::createContainer,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A84, SAR_NO_ROOM},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6E02, SAR_CREATE_CONTAINER_ERR}},
       false},
      {T::closeContainer,
       {{0x6700, SAR_INDATALENERR},
        {0x6A86, SAR_INVALIDPARAMERR},
        {0x6A8B, SAR_APPLICATION_NOT_EXISTS}},
       false},
      {T::sealData,
       {{0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6A84, SAR_NO_ROOM},
        {0x6A86, SAR_INVALIDPARAMERR}},
       false},
      {T::allCardStatus, {}, false},
  };
  return tables;
}

// Every status word any table knows, plus neighbours and odd values that
// no table lists, so each table is checked for what it must NOT map too.
std::vector<std::uint32_t> Probes() {
  // 0x63BF and 0x63D0 sit just outside the retry range, and 0x6C01 and 0x6A8C sit next to listed
  // rows. 0x16700 and 0x163C5 share their low 16 bits with a row and a retry value, so a mapping
  // that ignored the upper bits would fail here. 0x9000 appears in no table, so it too must come
  // back as SAR_CARD_STATUS_ERR.
  std::vector<std::uint32_t> probes = {0x6FC0, 0x63BF, 0x63D0, 0x6C01, 0x6A8C, 0x6E00, 0x6000,
                                       0x6985, 0x0000, 0x9000, 0xFFFF, 0xFFFFFFFF, 0x16700,
                                       0x163C5};
  // All sixteen retry words are probed on every table, which shows that tables without retryRange
  // reject them.
  for (std::uint32_t sw = 0x63C0; sw <= 0x63CF; ++sw) probes.push_back(sw);
  for (const TableCase& t : Tables()) {
    // Every table's rows are probed on every other table, which catches a row leaking across
    // tables; words listed by several tables simply repeat the same checks.
    for (const auto& [sw, result] : t.rows) probes.push_back(sw);
  }
  return probes;
}

TEST(CosStatusWords, EveryTableMapsExactlyItsRows) {
  ASSERT_EQ(Tables().size(), static_cast<std::size_t>(T::allCardStatus) + 1);
  for (const TableCase& t : Tables()) {
    for (std::uint32_t sw : Probes()) {
      // Puts the table's number and the word in hex into any failure below, since one test covers
      // every pair.
      SCOPED_TRACE(::testing::Message() << "table " << static_cast<int>(t.table) << " sw 0x"
                                        << std::hex << sw);
      std::uint32_t expected = SAR_CARD_STATUS_ERR;
      // A listed row is looked up before the retry range, so a row would win over it. For example,
      // 0x63C5 gives SAR_PIN_INCORRECT on verifyPin but SAR_CARD_STATUS_ERR on common, and 0x163C5
      // falls outside 0x63C0..0x63CF on every table.
      if (auto row = t.rows.find(sw); row != t.rows.end()) {
        expected = row->second;
      } else if (t.retryRange && sw >= 0x63C0 && sw <= 0x63CF) {
        expected = SAR_PIN_INCORRECT;
      }
      EXPECT_EQ(MapStatusWord(t.table, sw), expected);
    }
  }
}

// The count is read from the word itself: 0x63C5 gives 5. Both ends, 0x63C0 and 0x63CF, count as
// retry words. 0x63D0 is one past the range, 0x6FC0 shares only the low byte, and 0x163C5 is
// rejected for its bits above 16.
TEST(CosStatusWords, RetryStatusCarriesTheTriesLeft) {
  EXPECT_TRUE(IsRetryStatus(0x63C5));
  EXPECT_EQ(RetriesLeft(0x63C5), 5u);
  EXPECT_TRUE(IsRetryStatus(0x63C0));
  EXPECT_TRUE(IsRetryStatus(0x63CF));
  EXPECT_FALSE(IsRetryStatus(0x63D0));
  EXPECT_FALSE(IsRetryStatus(0x6FC0));
  EXPECT_FALSE(IsRetryStatus(0x163C5));
}

}  // namespace
}  // namespace pemberx

