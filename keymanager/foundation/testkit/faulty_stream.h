// Test kit: a stream with injectable faults, over a real memory stream.
#ifndef TESSMOOR_FOUNDATION_TESTKIT_FAULTY_STREAM_H
#define TESSMOOR_FOUNDATION_TESTKIT_FAULTY_STREAM_H

#include "velk/com.h"
#include "velk/com_ptr.h"

namespace tessmoor::testkit {

using velk::ComPtr;

// A memory stream whose reads or writes can be made to fail or stop short.
class FaultyStream final : public IStream {
 public:
  // Each fault applies to every call of its kind for the life of the stream.
  enum class Fault { None, ReadFails, ReadShort, WriteFails, WriteShort };
  // The faults wrap a growable memory stream, which inner_ holds.
  explicit FaultyStream(Fault f) : fault_(f) { CreateStreamOnHGlobal(nullptr, TRUE, inner_.put()); }
  // Reaches the underlying stream directly, with no faults applied.
  IStream* inner() { return inner_.get(); }

  // Answers as this object for IUnknown, ISequentialStream and IStream, adding a reference. Any
  // other interface gets a null pointer and E_NOINTERFACE.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      AddRef();
      *ppv = static_cast<IStream*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count starts at 1 for the creator, and the Release that brings it to 0 deletes the object.
  // The private destructor leaves Release as the only way to free it.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (fault_ == Fault::ReadFails) {
      if (pcbRead != nullptr) *pcbRead = 0;
      return E_FAIL;
    }
    // ReadShort asks the inner stream for one byte fewer, so a 16-byte read returns at most 15 and
    // reports that count. A zero-byte request passes through unchanged.
    return inner_->Read(pv, fault_ == Fault::ReadShort && cb > 0 ? cb - 1 : cb, pcbRead);
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (fault_ == Fault::WriteFails) {
      if (pcbWritten != nullptr) *pcbWritten = 0;
      // A failed write reports zero bytes written and the medium-full code.
      return STG_E_MEDIUMFULL;
    }
    return inner_->Write(pv, fault_ == Fault::WriteShort && cb > 0 ? cb - 1 : cb, pcbWritten);
  }
  // Seek and Stat go straight to the inner stream, so reads and writes share its single position.
  // The remaining methods are not implemented.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override { return inner_->Seek(move, origin, pos); }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return inner_->Stat(st, flags); }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~FaultyStream() = default;
  Fault fault_;
  ULONG refs_ = 1;
  ComPtr<IStream> inner_;
};

}  // namespace tessmoor::testkit

#endif
