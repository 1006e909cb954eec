// Invoke driven by a member table (see table_dispatch.h).
#include <vector>

#include "velk/automation/error_info.h"
#include "velk/automation/table_dispatch.h"

namespace velk {

namespace {

const MemberSpec* SelectMember(const InterfaceSpec& table, DISPID dispid, WORD flags) {
  auto find = [&](MemberKind kind) -> const MemberSpec* {
    for (const MemberSpec& m : table.members) {
      if (m.dispid == dispid && m.kind == kind) return &m;
    }
    return nullptr;
  };
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) return find(MemberKind::PropertyPut);
  const MemberSpec* m = nullptr;
  if ((flags & DISPATCH_METHOD) != 0) m = find(MemberKind::Method);
  if (m == nullptr && (flags & DISPATCH_PROPERTYGET) != 0) m = find(MemberKind::PropertyGet);
  return m;
}

bool IsPlaceholder(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// The value an optional input takes when it is left out.
HRESULT DefaultValue(const ParamSpec& p, VARIANT& out) {
  VariantInit(&out);
  switch (p.type) {
    case VT_UI4:
      out.vt = VT_UI4, out.ulVal = static_cast<ULONG>(p.defaultValue);
      break;
    case VT_INT:
      out.vt = VT_INT, out.intVal = p.defaultValue;
      break;
    case VT_BOOL:
      out.vt = VT_BOOL, out.boolVal = p.defaultValue != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR:
      out.vt = VT_BSTR;
      out.bstrVal = SysAllocStringLen(nullptr, 0);
      if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    case VT_DISPATCH:
      out.vt = VT_DISPATCH;
      break;
    case VT_UNKNOWN:
      out.vt = VT_UNKNOWN;
      break;
    default:
      out.vt = VT_ERROR, out.scode = DISP_E_PARAMNOTFOUND;
      break;
  }
  return S_OK;
}

// Where the member writes an out value of type: the matching field of slot
// (for VT_VARIANT the slot itself).
void* SlotAddress(VARTYPE type, VARIANT& slot) {
  if (type == VT_VARIANT) return &slot;
  return &slot.lVal;  // every field of the value union starts here
}

// The slot as an owning VARIANT of the parameter's type.
void TypeSlot(VARTYPE type, VARIANT& slot) {
  if (type != VT_VARIANT) slot.vt = type;
}

// Writes an out value into the caller's by-reference argument: a VARIANT
// takes the value whole; a typed reference takes it after its old string or
// object is freed. slot is left empty.
void StoreOut(VARIANT& slot, const VARIANT& target) {
  if (target.vt == (VT_BYREF | VT_VARIANT)) {
    VariantClear(target.pvarVal);
    *target.pvarVal = slot;
  } else {
    // target.vt is VT_BYREF | slot.vt here.
    switch (slot.vt) {
      case VT_BSTR:
        SysFreeString(*target.pbstrVal);
        *target.pbstrVal = slot.bstrVal;
        break;
      case VT_DISPATCH:
        if (*target.ppdispVal != nullptr) (*target.ppdispVal)->Release();
        *target.ppdispVal = slot.pdispVal;
        break;
      case VT_UNKNOWN:
        if (*target.ppunkVal != nullptr) (*target.ppunkVal)->Release();
        *target.ppunkVal = slot.punkVal;
        break;
      case VT_BOOL:
        *target.pboolVal = slot.boolVal;
        break;
      case VT_INT:
        *target.pintVal = slot.intVal;
        break;
      default:
        *target.pulVal = slot.ulVal;
        break;
    }
  }
  VariantInit(&slot);
}

// Frees the values made for a call.
class CallValues {
 public:
  explicit CallValues(size_t n) : owned_(n), slots_(n) {
    for (size_t i = 0; i < n; ++i) {
      VariantInit(&owned_[i]);
      VariantInit(&slots_[i]);
    }
  }
  ~CallValues() {
    for (auto& v : owned_) VariantClear(&v);
    for (auto& v : slots_) VariantClear(&v);
  }
  CallValues(const CallValues&) = delete;
  CallValues& operator=(const CallValues&) = delete;

  VARIANT& owned(size_t i) { return owned_[i]; }
  VARIANT& slot(size_t i) { return slots_[i]; }

 private:
  std::vector<VARIANT> owned_;
  std::vector<VARIANT> slots_;
};

HRESULT Fail(const InvokeRequest& request, HRESULT hr, UINT argIndex) {
  if (request.argErr != nullptr) *request.argErr = argIndex;
  return hr;
}

}  // namespace

HRESULT InvokeFromTable(const InterfaceSpec& table, REFIID riid, const InvokeRequest& request,
                        bool supportsErrorInfo, const MemberCall& call) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  const DISPPARAMS& dp = request.params != nullptr ? *request.params : none;
  if ((dp.cArgs > 0 && dp.rgvarg == nullptr) || dp.cNamedArgs > dp.cArgs ||
      (dp.cNamedArgs > 0 && dp.rgdispidNamedArgs == nullptr)) {
    return E_INVALIDARG;
  }
  const MemberSpec* member = SelectMember(table, request.dispid, request.flags);
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (member->kind == MemberKind::PropertyPut) {
    // The value to put is the one named argument, standing first.
    if (dp.cNamedArgs == 0) return DISP_E_PARAMNOTOPTIONAL;
    if (dp.cNamedArgs > 1 || dp.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
  } else if (dp.cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }

  const auto params = member->params();
  size_t required = 0;
  size_t visible = 0;
  for (const ParamSpec& p : params) {
    if (p.direction == ParamDirection::Retval) continue;
    ++visible;
    if (!p.optional) required = visible;
  }
  if (dp.cArgs > visible || dp.cArgs < required) return DISP_E_BADPARAMCOUNT;

  CallValues values(params.size());
  std::vector<VARIANT> frame(params.size());
  // The caller's by-reference argument of each out parameter.
  std::vector<const VARIANT*> outTargets(params.size(), nullptr);
  size_t position = 0;  // among the parameters a script passes
  for (size_t i = 0; i < params.size(); ++i) {
    const ParamSpec& p = params[i];
    VariantInit(&frame[i]);
    if (p.direction == ParamDirection::Retval) {
      frame[i].vt = VT_BYREF | p.type;
      frame[i].byref = SlotAddress(p.type, values.slot(i));
      continue;
    }
    const size_t pos = position++;
    const UINT argIndex = static_cast<UINT>(dp.cArgs - 1 - pos);
    const VARIANT* arg = pos < dp.cArgs ? &dp.rgvarg[argIndex] : nullptr;
    if (p.direction == ParamDirection::Out) {
      if (arg == nullptr || arg->byref == nullptr ||
          (arg->vt != (VT_BYREF | p.type) && arg->vt != (VT_BYREF | VT_VARIANT))) {
        return Fail(request, DISP_E_TYPEMISMATCH, argIndex);
      }
      outTargets[i] = arg;
      frame[i].vt = VT_BYREF | p.type;
      frame[i].byref = SlotAddress(p.type, values.slot(i));
      continue;
    }
    if (arg == nullptr || IsPlaceholder(*arg)) {
      if (!p.optional) return Fail(request, DISP_E_PARAMNOTOPTIONAL, argIndex);
      if (const HRESULT hr = DefaultValue(p, values.owned(i)); FAILED(hr)) return hr;
      frame[i] = values.owned(i);
      continue;
    }
    if (p.type == VT_VARIANT) {
      frame[i] = *arg;  // borrowed as given
      continue;
    }
    if (const HRESULT hr = VariantChangeType(&values.owned(i), arg, 0, p.type); FAILED(hr)) {
      return Fail(request, hr, argIndex);
    }
    frame[i] = values.owned(i);
  }

  // A stale error object from an earlier call must not describe this one.
  SetErrorInfo(0, nullptr);
  CallFrame callFrame(frame);
  const HRESULT hr = call(*member, callFrame);
  // Whatever the member stored in its slots is owned from here on.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].direction != ParamDirection::In) TypeSlot(params[i].type, values.slot(i));
  }

  if (FAILED(hr)) {
    ComPtr<IErrorInfo> info;
    GetErrorInfo(0, info.put());
    if (request.excepInfo == nullptr) return hr;
    *request.excepInfo = EXCEPINFO{};
    request.excepInfo->scode = hr;
    if (supportsErrorInfo && info) {
      info->GetSource(&request.excepInfo->bstrSource);
      info->GetDescription(&request.excepInfo->bstrDescription);
    }
    return DISP_E_EXCEPTION;
  }

  if (request.result != nullptr) VariantInit(request.result);
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].direction == ParamDirection::Out) {
      StoreOut(values.slot(i), *outTargets[i]);
    } else if (params[i].direction == ParamDirection::Retval && request.result != nullptr) {
      *request.result = values.slot(i);
      VariantInit(&values.slot(i));
    }
  }
  return S_OK;
}

}  // namespace velk
