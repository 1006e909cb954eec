// The thread's error object and the error objects themselves.
#include "velk/automation/error_info.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

// An error object holding an IID and its source and description converted to BSTRs, with an atomic
// reference count that starts at 1.
class ErrorInfo final : public IErrorInfo {
 public:
  ErrorInfo(const IID& iid, std::string_view source, std::string_view description)
      : iid_(iid), source_(velk::Bstr::FromUtf8(source)), description_(velk::Bstr::FromUtf8(description)) {}

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    // Only IUnknown and IErrorInfo are answered; each success adds a reference the caller must
    // release.
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      AddRef();
      *ppvObject = static_cast<IErrorInfo*>(this);
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    // acq_rel makes the thread dropping the last reference see every other thread's writes before
    // the delete.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetGUID(GUID* pGUID) override {
    if (pGUID == nullptr) return E_INVALIDARG;
    *pGUID = iid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* p) override { return Copy(source_, p); }
  HRESULT GetDescription(BSTR* p) override { return Copy(description_, p); }
  // No help file or context is kept, so a null string and 0 are returned.
  HRESULT GetHelpFile(BSTR* p) override {
    if (p == nullptr) return E_INVALIDARG;
    *p = nullptr;
    return S_OK;
  }
  HRESULT GetHelpContext(DWORD* p) override {
    if (p == nullptr) return E_INVALIDARG;
    *p = 0;
    return S_OK;
  }

 private:
  static HRESULT Copy(const velk::Bstr& from, BSTR* to) {
    if (to == nullptr) return E_INVALIDARG;
    *to = velk::Bstr(from).release();
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  IID iid_;
  velk::Bstr source_;
  velk::Bstr description_;
};

// The calling thread's error object.
thread_local velk::ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT SetErrorInfo(ULONG /*dwReserved*/, IErrorInfo* perrinfo) {
  // Replaces the calling thread's object; a null pointer clears it.
  t_errorInfo = velk::ComPtr<IErrorInfo>::Retain(perrinfo);
  return S_OK;
}

HRESULT GetErrorInfo(ULONG /*dwReserved*/, IErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr) return E_INVALIDARG;
  *pperrinfo = t_errorInfo.release();
  return *pperrinfo == nullptr ? S_FALSE : S_OK;
}

namespace velk {

ComPtr<IErrorInfo> MakeErrorInfo(const IID& iid, std::string_view source, std::string_view description) {
  return ComPtr<IErrorInfo>(std::make_unique<ErrorInfo>(iid, source, description).release());
}

}  // namespace velk
