// Win32 error codes into key manager results, as one table.
#include "foundation/support/result_codes.h"

namespace tessmoor {
namespace {

struct Win32Row {
  uint32_t win32;
  KeyManagerResult result;
};

constexpr Win32Row kWin32Table[] = {
    {0, KMR_SUCCESS},
    {3, KMR_PATH_NOT_FOUND},        // ERROR_PATH_NOT_FOUND
    {5, KMR_ACCESS_DENIED},         // ERROR_ACCESS_DENIED
    {32, KMR_SHARING_VIOLATION},    // ERROR_SHARING_VIOLATION
    {86, KMR_SKF_PIN_INVALID},      // ERROR_INVALID_PASSWORD
    {87, KMR_BAD_ARGUMENT},         // ERROR_INVALID_PARAMETER
    {145, KMR_FOLDER_NOT_EMPTY},    // ERROR_DIR_NOT_EMPTY
};

}  // namespace

KeyManagerResult ConvertWin32Error(uint32_t win32Error) {
  // HRESULT_FROM_WIN32: failure bit, FACILITY_WIN32, the code below.
  if ((win32Error & 0xFFFF0000u) == 0x80070000u) win32Error &= 0xFFFFu;
  for (const Win32Row& row : kWin32Table) {
    if (row.win32 == win32Error) return row.result;
  }
  return KMR_FAILED;
}

}  // namespace tessmoor
