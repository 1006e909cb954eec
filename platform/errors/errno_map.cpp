// errno to Win32 error codes, as one table.
#include "velk/errors.h"

#include <cerrno>
#include <cstddef>

namespace {

// One row pairs an errno value with the Win32 code a Windows caller would expect for the same
// failure.
struct ErrnoRow {
  int errnum;
  uint32_t win32;
};

// Several errno values share one code (EACCES, EPERM, EROFS and EISDIR all give access denied).
// Lookup stops at the first matching row, so an errno listed twice would only ever give its first
// code.
constexpr ErrnoRow kErrnoTable[] = {
    {0, VELK_ERROR_SUCCESS},
    {ENOENT, VELK_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, VELK_ERROR_PATH_NOT_FOUND},
    {EMFILE, VELK_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, VELK_ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, VELK_ERROR_ACCESS_DENIED},
    {EPERM, VELK_ERROR_ACCESS_DENIED},
    {EROFS, VELK_ERROR_ACCESS_DENIED},
    // CreateFile on a folder is refused with access denied.
    {EISDIR, VELK_ERROR_ACCESS_DENIED},
    {EBADF, VELK_ERROR_INVALID_HANDLE},
    {ENOMEM, VELK_ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, VELK_ERROR_NOT_SAME_DEVICE},
    // A running program's file cannot be written: the Windows sharing rule.
    {ETXTBSY, VELK_ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, VELK_ERROR_LOCK_VIOLATION},
    {ENOSYS, VELK_ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, VELK_ERROR_NOT_SUPPORTED},
    {EEXIST, VELK_ERROR_ALREADY_EXISTS},
    {EINVAL, VELK_ERROR_INVALID_PARAMETER},
    {EPIPE, VELK_ERROR_BROKEN_PIPE},
    {ENOSPC, VELK_ERROR_DISK_FULL},
    {EDQUOT, VELK_ERROR_DISK_FULL},
    {ERANGE, VELK_ERROR_INSUFFICIENT_BUFFER},
    {ENOTEMPTY, VELK_ERROR_DIR_NOT_EMPTY},
    {EBUSY, VELK_ERROR_BUSY},
    {ENOEXEC, VELK_ERROR_BAD_EXE_FORMAT},
    {ENAMETOOLONG, VELK_ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, VELK_ERROR_FILE_TOO_LARGE},
    {EIO, VELK_ERROR_IO_DEVICE},
    {ETIMEDOUT, VELK_ERROR_TIMEOUT},
    {ELOOP, VELK_ERROR_CANT_RESOLVE_FILENAME},
};

}  // namespace

// Scans the table in order: 0 gives success, and any errno not listed (ECHILD, or -1) falls back
// to general failure.
extern "C" VELK_API uint32_t velk_win32_error_from_errno(int errnum) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.errnum == errnum) return row.win32;
  }
  return VELK_ERROR_GEN_FAILURE;
}

// Differs from the table only for EEXIST, which gives file exists (80) instead of already exists
// (183).
extern "C" VELK_API uint32_t velk_win32_file_error_from_errno(int errnum) {
  if (errnum == EEXIST) return VELK_ERROR_FILE_EXISTS;
  return velk_win32_error_from_errno(errnum);
}
