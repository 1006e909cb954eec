// VARIANT life: init, clear, copy.
#include "velk/automation/dispatch.h"

namespace {

// Only the listed base types are accepted. VT_BYREF may be added, but any other flag bit is
// rejected. For example, VT_BYREF | VT_I4 passes, while VT_I4 with a flag outside the mask fails
// the final check. VT_VARIANT is accepted only together with VT_BYREF.
bool KnownType(VARTYPE vt) {
  switch (vt & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI4:
    case VT_INT:
      break;
    case VT_VARIANT:
      // A VARIANT is held only by reference.
      return (vt & VT_BYREF) != 0;
    default:
      return false;
  }
  return (vt & ~(VT_TYPEMASK | VT_BYREF)) == 0;
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  // Zeroing the 8-byte value member means integer and pointer members read as zero or null after
  // init.
  v->dblVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!KnownType(v->vt)) return DISP_E_BADVARTYPE;
  // The switch matches the exact tag, so by-reference types fall to default and their borrowed
  // storage is never freed.
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
      if (v->pdispVal != nullptr) v->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    default:
      break;
  }
  // The value is reset to empty after the release, so clearing it a second time releases nothing.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
  // A self-copy must return here. Otherwise the clear of dest below would free the very string or
  // reference being copied.
  if (dest == src) return S_OK;
  // The copy starts as a shallow copy. It then gets its own string or its own reference before
  // dest is touched, so an allocation failure leaves dest as it was.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if (src->vt == VT_DISPATCH && src->pdispVal != nullptr) {
    src->pdispVal->AddRef();
  } else if (src->vt == VT_UNKNOWN && src->punkVal != nullptr) {
    src->punkVal->AddRef();
  }
  // If dest cannot be cleared, the string or reference just taken for the copy is released and
  // dest is left unchanged.
  if (const HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
  if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
  const VARTYPE base = src->vt & VT_TYPEMASK;
  // A null reference is refused before anything is dereferenced.
  if (src->byref == nullptr) return E_INVALIDARG;
  if (base == VT_VARIANT) {
    // One level only: a reference to a reference to a VARIANT is refused.
    if (src->pvarVal->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
    // The referenced VARIANT is copied as if it had been passed directly, which also copies any
    // string or object it owns.
    return VariantCopyInd(dest, src->pvarVal);
  }
  // value starts empty and gets only the base tag, so VT_EMPTY and VT_NULL references become plain
  // empty or null values.
  VARIANT value;
  VariantInit(&value);
  value.vt = base;
  switch (base) {
    case VT_I2:
      value.iVal = *src->piVal;
      break;
    case VT_I4:
      value.lVal = *src->plVal;
      break;
    case VT_R8:
      value.dblVal = *src->pdblVal;
      break;
    case VT_BSTR:
      value.bstrVal = *src->pbstrVal;
      break;
    case VT_DISPATCH:
      value.pdispVal = *src->ppdispVal;
      break;
    case VT_ERROR:
      value.scode = *src->pscode;
      break;
    case VT_BOOL:
      value.boolVal = *src->pboolVal;
      break;
    case VT_UNKNOWN:
      value.punkVal = *src->ppunkVal;
      break;
    case VT_UI4:
      value.ulVal = *src->pulVal;
      break;
    case VT_INT:
      value.intVal = *src->pintVal;
      break;
    default:
      break;  // VT_EMPTY and VT_NULL carry no value
  }
  // value borrows the referenced string or object; the copy owns its own.
  return VariantCopy(dest, &value);
}

namespace velk {

Variant Variant::Object(IDispatch* p) {
  // The reference taken here is the one the stored pointer holds, and it is given back when the
  // Variant is cleared.
  if (p != nullptr) p->AddRef();
  return Of(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = p; });
}

Variant Variant::Unknown(IUnknown* p) {
  if (p != nullptr) p->AddRef();
  return Of(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = p; });
}

// The three strings are freed, then every field is value-initialised. Pointers become null, so a
// second call frees nothing twice.
void ClearExcepInfo(EXCEPINFO* info) {
  if (info == nullptr) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  *info = EXCEPINFO{};
}

}  // namespace velk
