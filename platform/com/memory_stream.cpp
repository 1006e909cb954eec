// The memory stream behind CreateStreamOnHGlobal: a byte array that grows
// with every write past its end, a position that may stand beyond the end
// (a write there fills the gap with zeros), freed with its last reference.
#include "velk/com.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A COM stream over a growable byte vector: every call that touches data_ or position_ takes
// mutex_, while the reference count is atomic and needs no lock.
class MemoryStream final : public IStream {
 public:
  // IStream derives from ISequentialStream, which derives from IUnknown, so each of the three IDs
  // hands out the same pointer, with one new reference.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      AddRef();
      *ppvObject = static_cast<IStream*>(this);
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }

  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() override {
    // acq_rel makes every use before the last Release visible to the thread that deletes; the
    // destructor is private, so this is the only way the object is freed.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // The count is cleared first, so a caller sees 0 even when the call fails.
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    ULONG n = 0;
    // Nothing is read when the position stands at or past the end; otherwise the count is capped
    // at what remains: size 5, position 1, cb 10 gives 4.
    if (position_ < data_.size()) n = static_cast<ULONG>(std::min<uint64_t>(cb, data_.size() - position_));
    if (n > 0) std::memcpy(pv, data_.data() + position_, n);
    position_ += n;
    if (pcbRead != nullptr) *pcbRead = n;
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard lock(mutex_);
    // Checked before adding, so position_ + cb cannot go past what the vector can hold.
    if (position_ > data_.max_size() - cb) return STG_E_MEDIUMFULL;
    const uint64_t end = position_ + cb;
    // A failed resize leaves data_ and position_ as they were.
    try {
      if (end > data_.size()) data_.resize(end);  // zero-fills a gap before the position
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(data_.data() + position_, pv, cb);
    // The position ends after the last byte written: size 2, position 5, one byte gives size 6
    // with three zero bytes before it.
    position_ = end;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard lock(mutex_);
    int64_t base = 0;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(data_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Position 2 with STREAM_SEEK_CUR and a move of -3 needs a base of at least 3 and is refused;
    // a move of -2 lands at 0.
    const int64_t move = dlibMove.QuadPart;
    // Before the start, or past what a position can hold, is refused and
    // leaves the position where it was.
    if ((move < 0 && base < -move) || (move > 0 && base > std::numeric_limits<int64_t>::max() - move)) {
      return STG_E_INVALIDFUNCTION;
    }
    // A seek past the end only moves the position; the size grows at the next Write.
    position_ = static_cast<uint64_t>(base + move);
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    return S_OK;
  }

  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    // Only the NONAME and NOOPEN bits are accepted; a flag of 8, for example, is refused.
    if (grfStatFlag > (STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    std::lock_guard lock(mutex_);
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = data_.size();
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }

  // Nothing in the system asks a memory stream for these.
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~MemoryStream() = default;

  // Starts at 1: the reference handed to the creator.
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::vector<uint8_t> data_;
  uint64_t position_ = 0;
};

}  // namespace

extern "C" VELK_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL /*fDeleteOnRelease*/, IStream** ppstm) {
  if (ppstm == nullptr) return E_POINTER;
  *ppstm = nullptr;
  // Only a null hGlobal is accepted, so the stream always starts empty with its own storage; the
  // second argument is not used.
  if (hGlobal != nullptr) return E_INVALIDARG;
  auto* stream = new (std::nothrow) MemoryStream();
  if (stream == nullptr) return E_OUTOFMEMORY;
  *ppstm = stream;
  return S_OK;
}
