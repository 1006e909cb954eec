/*
 * Translates SKF library results into key manager codes through one table sorted by SKF result,
 * which is searched by binary search. SAR_OK becomes KMR_SUCCESS, and anything not listed becomes
 * KMR_UNKNOWN_ERROR. A second entry point passes key manager codes through unchanged and
 * translates only values in the SKF range. This lets callers hand it a mix of library results and
 * their own checks.
 */
#include "devices/skf_error.h"

#include "skf/skf_results.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessmoor {
namespace {

using Row = std::pair<uint32_t, KeyManagerResult>;

// Sorted by SKF result.
constexpr std::array<Row, 49> kSkfMap{{
    {SAR_FAIL, 0x81000006u},
    {SAR_NOTSUPPORTYETERR, 0x81000005u},
    {SAR_FILEERR, 0x8100005Eu},
    {SAR_INVALIDHANDLEERR, 0x81000061u},
    {SAR_INVALIDPARAMERR, 0x81000004u},
    {SAR_READFILEERR, 0x8100005Fu},
    {SAR_WRITEFILEERR, 0x81000060u},
    {SAR_NAMELENERR, 0x81000062u},
    {SAR_KEYUSAGEERR, 0x81000063u},
    {SAR_MODULUSLENERR, 0x81000044u},
    {SAR_NOTINITIALIZEERR, 0x81000002u},
    {SAR_OBJERR, 0x81000064u},
    {SAR_MEMORYERR, 0x81000065u},
    {SAR_TIMEOUTERR, 0x81000066u},
    {SAR_INDATALENERR, 0x8100000Fu},
    {SAR_INDATAERR, 0x8100000Eu},
    {SAR_GENRANDERR, 0x81000040u},
    {SAR_HASHOBJERR, 0x81000041u},
    {SAR_HASHERR, 0x81000042u},
    {SAR_GENRSAKEYERR, 0x81000043u},
    {SAR_RSAMODULUSLENERR, 0x81000044u},
    {SAR_CSPIMPRTPUBKEYERR, 0x81000045u},
    {SAR_RSAENCERR, 0x81000046u},
    {SAR_RSADECERR, 0x81000047u},
    {SAR_HASHNOTEQUALERR, 0x81000048u},
    {SAR_KEYNOTFOUNTERR, 0x8100000Du},
    {SAR_CERTNOTFOUNTERR, 0x81000016u},
    {SAR_NOTEXPORTERR, 0x81000049u},
    {SAR_DECRYPTPADERR, 0x8100004Au},
    {SAR_MACLENERR, 0x8100004Bu},
    {SAR_BUFFER_TOO_SMALL, 0x81000009u},
    {SAR_KEYINFOTYPEERR, 0x8100004Cu},
    {SAR_NOT_EVENTERR, 0x8100004Du},
    {SAR_DEVICE_REMOVED, 0x8100004Eu},
    {SAR_PIN_INCORRECT, 0x8100004Fu},
    {SAR_PIN_LOCKED, 0x81000050u},
    {SAR_PIN_INVALID, 0x81000051u},
    {SAR_PIN_LEN_RANGE, 0x81000052u},
    {SAR_USER_ALREADY_LOGGED_IN, 0x81000059u},
    {SAR_USER_PIN_NOT_INITIALIZED, 0x81000054u},
    {SAR_USER_TYPE_INVALID, 0x81000055u},
    {SAR_APPLICATION_NAME_INVALID, 0x81000056u},
    {SAR_APPLICATION_EXISTS, 0x81000057u},
    {SAR_USER_NOT_LOGGED_IN, 0x8100005Au},
    {SAR_APPLICATION_NOT_EXISTS, 0x81000058u},
    {SAR_FILE_ALREADY_EXIST, 0x8100005Bu},
    {SAR_NO_ROOM, 0x8100005Du},
    {SAR_FILE_NOT_EXIST, 0x8100005Cu},
    // A digest or cipher the token does not offer (an MD5 P7, for one).
    {SAR_ALG_NOT_SUPPORT, KMR_NOT_SUPPORTED},
}};

// This checks the order at compile time, so a row inserted out of place breaks the build instead
// of making lookups miss. Equal keys would still pass, and lower_bound would then return the first
// of them.
static_assert(std::is_sorted(kSkfMap.begin(), kSkfMap.end(),
                             [](const Row& a, const Row& b) { return a.first < b.first; }));

}  // namespace

KeyManagerResult ConvertSkfError(uint32_t skfResult) {
  if (skfResult == SAR_OK) return KMR_SUCCESS;
  // The comparator takes the row and the bare value because the searched key is a uint32_t, not a
  // Row.
  const auto* row = std::lower_bound(kSkfMap.begin(), kSkfMap.end(), skfResult,
                                     [](const Row& r, uint32_t v) { return r.first < v; });
  // lower_bound returns the first row not below the value, so an exact match must still be
  // confirmed; otherwise the value falls into a gap between listed results.
  if (row != kSkfMap.end() && row->first == skfResult) return row->second;
  return KMR_UNKNOWN_ERROR;
}

KeyManagerResult ConvertSkfOrKeyManagerResult(uint32_t result) {
  // Only the top byte is tested. Any value in the SKF range goes through the table, even one that
  // is not listed, and then becomes KMR_UNKNOWN_ERROR.
  return (result & 0xFF000000u) == 0x0A000000u ? ConvertSkfError(result) : result;
}

}  // namespace tessmoor
