// A page's handler as IDispatch.
#include "app/bridge/callback_object.h"

#include <memory>
#include <vector>

namespace tessmoor::bridge {

namespace {

// The reference count starts at 1, and Release deletes the object when the count reaches zero.
class CallbackObject final : public IDispatch {
 public:
  explicit CallbackObject(FireEvent fire) : fire_(std::move(fire)) {}
  CallbackObject(const CallbackObject&) = delete;
  CallbackObject& operator=(const CallbackObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Only IUnknown and IDispatch are answered. Any other interface gets E_NOINTERFACE.
    if (!(riid == IID_IUnknown) && !(riid == IID_IDispatch)) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  // No name resolves to a member. Invoke ignores the DISPID anyway, so callers reach the handler
  // through any member id.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    // DISPPARAMS holds the last argument first.
    std::vector<VARIANT> args;
    if (params != nullptr && params->rgvarg != nullptr) {
      // The arguments are reversed into call order. With cArgs 2 and rgvarg {b, a}, args becomes
      // {a, b}. These are plain struct copies, so no reference is taken on what they hold.
      for (UINT i = params->cArgs; i > 0; --i) args.push_back(params->rgvarg[i - 1]);
    }
    // This reference keeps the object, and so fire_, alive while the handler runs, even if the
    // handler drops every other reference.
    velk::ComPtr<IDispatch> self = velk::ComPtr<IDispatch>::Retain(this);
    // The handler gives no value back, so result is always left empty.
    if (result != nullptr) VariantInit(result);
    return fire_(args);
  }

 private:
  FireEvent fire_;
  ULONG refs_ = 1;
};

}  // namespace

velk::ComPtr<IDispatch> MakeCallbackObject(FireEvent fire) {
  auto object = std::make_unique<CallbackObject>(std::move(fire));
  return velk::ComPtr<IDispatch>(static_cast<IDispatch*>(object.release()));
}

}  // namespace tessmoor::bridge
