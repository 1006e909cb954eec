// Calls on a certificate object through IDispatch.
#include "app/script/certificate_calls.h"

#include "velk/automation/bstr.h"
#include "velk/automation/variant.h"

namespace tessmoor::script {

namespace {

// The member by name with at most one argument; its result in out.
KeyManagerResult Ask(IDispatch* object, const char16_t* name, WORD flags, velk::Variant& out,
                     VARIANT* argument = nullptr) {
  if (object == nullptr) return KMR_BAD_ARGUMENT;
  std::u16string wide(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 1033, &id))) return KMR_BAD_ARGUMENT;
  DISPPARAMS params{argument, nullptr, argument != nullptr ? 1u : 0u, 0};
  const HRESULT hr = object->Invoke(id, IID_NULL, 1033, flags, &params, out.get(), nullptr, nullptr);
  return FAILED(hr) ? static_cast<KeyManagerResult>(hr) : KMR_SUCCESS;
}

}  // namespace

KeyManagerResult CertificateKeyType(IDispatch* certificate, uint32_t& keyType) {
  velk::Variant value;
  const KeyManagerResult r = Ask(certificate, u"KeyType", DISPATCH_PROPERTYGET, value);
  if (r != KMR_SUCCESS) return r;
  if (value->vt == VT_UI4 || value->vt == VT_I4) {
    keyType = value->ulVal;
    return KMR_SUCCESS;
  }
  return KMR_BAD_ARGUMENT;
}

KeyManagerResult CertificateBase64(IDispatch* certificate, std::u16string& base64) {
  velk::Variant value;
  const KeyManagerResult r = Ask(certificate, u"ToString", DISPATCH_METHOD, value);
  if (r != KMR_SUCCESS) return r;
  if (value->vt != VT_BSTR || SysStringLen(value->bstrVal) == 0) return KMR_BAD_ARGUMENT;
  base64.assign(value->bstrVal, SysStringLen(value->bstrVal));
  return KMR_SUCCESS;
}

KeyManagerResult CertificateFromBase64(IDispatch* certificate, std::u16string_view base64) {
  velk::Variant text = velk::Variant::String(velk::Bstr::FromUtf16(base64));
  velk::Variant ignored;
  return Ask(certificate, u"FromString", DISPATCH_METHOD, ignored, text.get());
}

CertificatePtr BoundCertificate(IDispatch* certificate, PageSession session) {
  ULONG handle = 0;
  velk::Variant out;
  out->vt = VT_BYREF | VT_UI4;
  out->pulVal = &handle;
  velk::Variant ignored;
  if (Ask(certificate, u"GetCertObj", DISPATCH_METHOD, ignored, out.get()) != KMR_SUCCESS) return nullptr;
  const std::shared_ptr<CertificateRef> ref = FindCertificateHandle(session, handle);
  return ref ? ref->certificate() : nullptr;
}

}  // namespace tessmoor::script
