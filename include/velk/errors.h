/* Linux errno values as the Win32 error codes that callers written against
 * GetLastError expect. The table lives in platform/errors. */
#ifndef VELK_ERRORS_H
#define VELK_ERRORS_H

#include <stdint.h>

#include "velk/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Win32 error codes beyond those of platform.h that the mapping yields. */
enum {
  VELK_ERROR_TOO_MANY_OPEN_FILES = 4,
  VELK_ERROR_NOT_SAME_DEVICE = 17,
  VELK_ERROR_GEN_FAILURE = 31,
  VELK_ERROR_SHARING_VIOLATION = 32,
  VELK_ERROR_LOCK_VIOLATION = 33,
  VELK_ERROR_NOT_SUPPORTED = 50,
  VELK_ERROR_FILE_EXISTS = 80,
  VELK_ERROR_INVALID_PASSWORD = 86,
  VELK_ERROR_BROKEN_PIPE = 109,
  VELK_ERROR_DISK_FULL = 112,
  VELK_ERROR_DIR_NOT_EMPTY = 145,
  VELK_ERROR_BUSY = 170,
  VELK_ERROR_BAD_EXE_FORMAT = 193,
  VELK_ERROR_FILENAME_EXCED_RANGE = 206,
  VELK_ERROR_FILE_TOO_LARGE = 223,
  VELK_ERROR_IO_DEVICE = 1117,
  VELK_ERROR_TIMEOUT = 1460,
  VELK_ERROR_CANT_RESOLVE_FILENAME = 1921
};

/* The Win32 code for an errno value. EEXIST gives ERROR_ALREADY_EXISTS (183),
 * as CreateDirectory and CreateMutex report it; an errno without an entry
 * gives ERROR_GEN_FAILURE. 0 gives 0. */
VELK_API uint32_t velk_win32_error_from_errno(int errnum);

/* As velk_win32_error_from_errno, for creating a file that must not exist
 * (CreateFile with CREATE_NEW): EEXIST gives ERROR_FILE_EXISTS (80). */
VELK_API uint32_t velk_win32_file_error_from_errno(int errnum);

#ifdef __cplusplus
}
#endif
#endif
