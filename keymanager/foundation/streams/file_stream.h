// CFileStream: an IStream over one file, so that a file can go wherever the
// scripting objects take a stream. A created file is shared with nobody
// while the stream holds it; an opened one only with other readers (both by
// flock, so a second opener is refused as on Windows). Used on one thread;
// the reference count is a plain integer.
#ifndef TESSMOOR_FOUNDATION_STREAMS_FILE_STREAM_H
#define TESSMOOR_FOUNDATION_STREAMS_FILE_STREAM_H

#include "foundation/support/result_codes.h"
#include "foundation/support/unique_fd.h"
#include "velk/com.h"
#include "velk/com_ptr.h"

#include <string_view>

namespace tessmoor {

// Desired access of OpenFile.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

class CFileStream : public IStream {
 public:
  // A stream without a file, count 0.
  CFileStream() = default;
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  // A new stream holding the creator's first reference.
  static velk::ComPtr<CFileStream> Create();

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Errors of the system come back as HRESULTs of their Win32 codes
  // (0x80070005 for a read on a stream opened for writing only); the key
  // manager's own checks give its codes (0x8100000b without a file,
  // 0x81000004 for a null argument or a count of 0).
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  // Writes every byte or reports the failure with nothing claimed written.
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  // Flushes the file to its device.
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT Clone(IStream** ppstm) override;

  // Closes any open file, then opens the path (a drive path maps into the
  // system root, a path beginning with '/' is kept) with the access of
  // GENERIC_READ and/or GENERIC_WRITE. With `create` the file is created or
  // emptied; without it, it must exist. A stream that can write refuses a
  // symbolic link at the path. 0x81000004 for an empty path, 0x8100001f
  // when the system refuses (the Win32 code is logged).
  KeyManagerResult OpenFile(std::u16string_view path, DWORD desiredAccess, bool create);
  // Closes the file if one is open; always 0.
  KeyManagerResult CloseFile();

 protected:
  virtual ~CFileStream();

 private:
  UniqueFd file_;
  ULONG refs_ = 0;
};

}  // namespace tessmoor

#endif
