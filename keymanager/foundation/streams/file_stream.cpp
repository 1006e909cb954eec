/*
 * Implements an IStream over a POSIX file descriptor with COM-style reference counting, mapping
 * errno values to Win32 errors and those to HRESULTs. OpenFile resolves the UTF-16 path through
 * LocalFolderPath, and OpenShared opens it and takes an flock sharing lock before the descriptor
 * is stored in file_. Read, Write, Seek and Commit all need that descriptor and return
 * KMR_MISSING_STATE as an HRESULT without it. CloseFile, the destructor and each new OpenFile drop
 * the descriptor, which also releases its lock; the other IStream methods return E_NOTIMPL.
 */
#include "foundation/streams/file_stream.h"

#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/trace.h"
#include "velk/errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>

namespace tessmoor {
namespace {

// Trace tags, one per traced method.
constexpr char kOpenTag[] = "CFileStream::OpenFile";
constexpr char kCloseTag[] = "CFileStream::CloseFile";
constexpr char kReadTag[] = "CFileStream::Read";
constexpr char kWriteTag[] = "CFileStream::Write";
constexpr char kSeekTag[] = "CFileStream::Seek";
constexpr char kCommitTag[] = "CFileStream::Commit";

// KeyManagerResult codes become HRESULTs by a plain cast, while Win32 codes go through
// HRESULT_FROM_WIN32.
HRESULT AsHresult(KeyManagerResult result) { return static_cast<HRESULT>(result); }

// The descriptor is ours and open, so EBADF from a read or write only means
// the file was not opened for that direction: Windows calls that access
// denied.
uint32_t TransferError(int errnum) {
  return errnum == EBADF ? static_cast<uint32_t>(VELK_ERROR_ACCESS_DENIED) : velk_win32_error_from_errno(errnum);
}

// Opens the file and takes its sharing lock; the Win32 code of a refusal.
uint32_t OpenShared(const std::string& path, DWORD access, bool create, UniqueFd& out) {
  // GENERIC_WRITE without GENERIC_READ opens write-only, and no access bits at all opens
  // read-only.
  const bool reads = (access & GENERIC_READ) != 0;
  const bool writes = (access & GENERIC_WRITE) != 0;
  int flags = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  // Emptied only once the lock is held, never under another holder's feet.
  if (create) flags |= O_CREAT;
  // A stream that can write writes the file named, never where a link there
  // leads (a link put in its place is refused, not followed).
  if (create || writes) flags |= O_NOFOLLOW;
  // The 0666 mode only counts when O_CREAT makes the file, and the process umask still applies to
  // it.
  UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC, 0666));
  // Open failures use the file-specific errno mapping; fstat, flock and ftruncate failures use the
  // general one.
  if (!fd) return velk_win32_file_error_from_errno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return velk_win32_error_from_errno(errno);
  // A directory can be opened read-only without error, so it is refused here.
  if (S_ISDIR(st.st_mode)) return VELK_ERROR_ACCESS_DENIED;
  // Created: shared with nobody. Opened: shared with readers, so a reader
  // shares with readers and a writer with nobody.
  const int lock = (create || writes) ? LOCK_EX : LOCK_SH;
  // LOCK_NB makes a conflicting lock fail at once with EWOULDBLOCK instead of waiting; that
  // failure is reported as a sharing violation.
  if (flock(fd.get(), lock | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? static_cast<uint32_t>(VELK_ERROR_SHARING_VIOLATION)
                                : velk_win32_error_from_errno(errno);
  }
  // Only regular files are truncated, so creating over a device or FIFO leaves it as it is.
  if (create && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0) return velk_win32_error_from_errno(errno);
  // out is assigned only on success; on any earlier return the local fd closes itself and out is
  // left untouched.
  out = std::move(fd);
  return VELK_ERROR_SUCCESS;
}

}  // namespace

velk::ComPtr<CFileStream> CFileStream::Create() {
  velk::ComPtr<CFileStream> stream(new CFileStream());
  stream->AddRef();
  return stream;
}

// Closing the descriptor here also drops its flock lock.
CFileStream::~CFileStream() { CloseFile(); }

HRESULT CFileStream::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  // All three interfaces return the same IStream pointer and add a reference that the caller must
  // Release.
  if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
    AddRef();
    *ppvObject = static_cast<IStream*>(this);
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG CFileStream::AddRef() { return ++refs_; }

ULONG CFileStream::Release() {
  // The count is copied before any delete, so this is never read after the object is freed.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

KeyManagerResult CFileStream::OpenFile(std::u16string_view path, DWORD desiredAccess, bool create) {
  KM_TRACE_BEGIN(kOpenTag);
  // Any file already open is closed first, even when the new path is then rejected.
  CloseFile();
  if (path.empty()) {
    KM_TRACE_ERROR(kOpenTag, "lpctFile is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A path that LocalFolderPath does not map becomes path-not-found. Every open error is returned
  // as KMR_FILE_CREATE_FAILED, and the Win32 code appears only in the trace.
  const std::optional<std::string> local = LocalFolderPath(path);
  const uint32_t error =
      local ? OpenShared(*local, desiredAccess, create, file_) : static_cast<uint32_t>(VELK_ERROR_PATH_NOT_FOUND);
  if (error != VELK_ERROR_SUCCESS) {
    KM_TRACE_ERROR(kOpenTag, "CreateFile() failed! ulRes = 0x%x", error);
    return KMR_FILE_CREATE_FAILED;
  }
  KM_TRACE_END(kOpenTag);
  return KMR_SUCCESS;
}

KeyManagerResult CFileStream::CloseFile() {
  KM_TRACE_BEGIN(kCloseTag);
  file_.reset();
  KM_TRACE_END(kCloseTag);
  return KMR_SUCCESS;
}

HRESULT CFileStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!file_) {
    KM_TRACE_ERROR(kReadTag, "m_hFile is NULL!");
    return AsHresult(KMR_MISSING_STATE);
  }
  if (pv == nullptr || pcbRead == nullptr) {
    KM_TRACE_ERROR(kReadTag, "pv or pcbRead is NULL!");
    return AsHresult(KMR_BAD_ARGUMENT);
  }
  if (cb == 0) {
    KM_TRACE_ERROR(kReadTag, "cb is NULL!");
    return AsHresult(KMR_BAD_ARGUMENT);
  }
  *pcbRead = 0;
  // Any non-negative count from ReadUpTo, short or zero, is returned with S_OK; only a negative
  // one is an error.
  const ssize_t n = ReadUpTo(file_.get(), std::span(static_cast<uint8_t*>(pv), cb));
  if (n < 0) {
    const HRESULT hr = HRESULT_FROM_WIN32(TransferError(errno));
    KM_TRACE_ERROR(kReadTag, "ReadFile() failed! hr = 0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  *pcbRead = static_cast<ULONG>(n);
  return S_OK;
}

HRESULT CFileStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (!file_) {
    KM_TRACE_ERROR(kWriteTag, "m_hFile is NULL!");
    return AsHresult(KMR_MISSING_STATE);
  }
  if (pv == nullptr || pcbWritten == nullptr) {
    KM_TRACE_ERROR(kWriteTag, "pv or pcbWritten is NULL!");
    return AsHresult(KMR_BAD_ARGUMENT);
  }
  if (cb == 0) {
    KM_TRACE_ERROR(kWriteTag, "cb is NULL!");
    return AsHresult(KMR_BAD_ARGUMENT);
  }
  *pcbWritten = 0;
  // On success the whole cb is reported; on failure *pcbWritten keeps the 0 set just above.
  if (!WriteAll(file_.get(), std::span(static_cast<const uint8_t*>(pv), cb))) {
    const HRESULT hr = HRESULT_FROM_WIN32(TransferError(errno));
    KM_TRACE_ERROR(kWriteTag, "WriteFile() failed! hr = 0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  *pcbWritten = cb;
  return S_OK;
}

HRESULT CFileStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  if (!file_) {
    KM_TRACE_ERROR(kSeekTag, "m_hFile is NULL!");
    return AsHresult(KMR_MISSING_STATE);
  }
  // Indexed by dwOrigin, so the check below keeps the index within STREAM_SEEK_SET (0) to
  // STREAM_SEEK_END (2).
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (dwOrigin > STREAM_SEEK_END) {
    KM_TRACE_ERROR(kSeekTag, "dwOrigin is wrong! dwOrigin = 0x%x", dwOrigin);
    return AsHresult(KMR_BAD_ARGUMENT);
  }
  const off_t position = lseek(file_.get(), static_cast<off_t>(dlibMove.QuadPart), kWhence[dwOrigin]);
  if (position < 0) {
    const HRESULT hr = HRESULT_FROM_WIN32(velk_win32_error_from_errno(errno));
    KM_TRACE_ERROR(kSeekTag, "SetFilePointerEx() filed! hr = 0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  // The new position is reported only when the caller asks for it.
  if (plibNewPosition != nullptr) plibNewPosition->QuadPart = static_cast<uint64_t>(position);
  return S_OK;
}

HRESULT CFileStream::Commit(DWORD) {
  if (!file_) {
    KM_TRACE_ERROR(kCommitTag, "m_hFile is NULL!");
    return AsHresult(KMR_MISSING_STATE);
  }
  // Commit returns S_OK whenever a file is open, whatever fsync returns.
  fsync(file_.get());
  return S_OK;
}

// These IStream members are not supported and leave the stream unchanged.
HRESULT CFileStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT CFileStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT CFileStream::Revert() { return E_NOTIMPL; }
HRESULT CFileStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CFileStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CFileStream::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }
HRESULT CFileStream::Clone(IStream**) { return E_NOTIMPL; }

}  // namespace tessmoor
