// Calls on a certificate object through IDispatch.
#include "app/script/certificate_calls.h"

#include "app/script/object_calls.h"
#include "foundation/support/trace.h"
#include "velk/automation/bstr.h"
#include "velk/automation/variant.h"

namespace tessmoor::script {

namespace {

// Reads the property through a property-get call. A signed or unsigned 32-bit integer is accepted
// and its bits are taken through ulVal as they are, so a negative VT_I4 comes back as a large
// unsigned value. Any other variant type fails with KMR_BAD_ARGUMENT.
KeyManagerResult NumberProperty(IDispatch* certificate, const char16_t* name, uint32_t& number) {
  velk::Variant value;
  const KeyManagerResult r = AskObject(certificate, name, nullptr, value, DISPATCH_PROPERTYGET);
  if (r != KMR_SUCCESS) return r;
  if (value->vt == VT_UI4 || value->vt == VT_I4) {
    number = value->ulVal;
    return KMR_SUCCESS;
  }
  return KMR_BAD_ARGUMENT;
}

}  // namespace

KeyManagerResult CertificateKeyType(IDispatch* certificate, uint32_t& keyType) {
  return NumberProperty(certificate, u"KeyType", keyType);
}

KeyManagerResult CertificateKeyUsage(IDispatch* certificate, uint32_t& keyUsage) {
  return NumberProperty(certificate, u"KeyUsage", keyUsage);
}

KeyManagerResult CertificateBase64(IDispatch* certificate, std::u16string& base64) {
  velk::Variant value;
  const KeyManagerResult r = AskObject(certificate, u"ToString", nullptr, value);
  if (r != KMR_SUCCESS) return r;
  // An empty string counts as no certificate, so an object holding none fails here instead of
  // yielding empty Base64.
  if (value->vt != VT_BSTR || SysStringLen(value->bstrVal) == 0) return KMR_BAD_ARGUMENT;
  base64.assign(value->bstrVal, SysStringLen(value->bstrVal));
  return KMR_SUCCESS;
}

KeyManagerResult CertificateFromBase64(IDispatch* certificate, std::u16string_view base64) {
  velk::Variant text = velk::Variant::String(velk::Bstr::FromUtf16(base64));
  velk::Variant ignored;
  return AskObject(certificate, u"FromString", text.get(), ignored);
}

void BindCertificateObject(IDispatch* certificate, uint32_t handle, const char* tag) {
  velk::Variant argument = velk::Variant::UInt32(handle);
  velk::Variant ignored;
  // By name, as a page calls it: an object of another class has no such member.
  if (const KeyManagerResult r = AskObject(certificate, u"SetCertObj", argument.get(), ignored); r != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "SetCertObj() failed! hr = 0x%x", r);
  }
}

CertificatePtr BoundCertificate(IDispatch* certificate, PageSession session) {
  ULONG handle = 0;
  velk::Variant out;
  // GetCertObj writes the handle through a by-reference unsigned long, so the variant points at
  // the local handle, which must outlive the call.
  out->vt = VT_BYREF | VT_UI4;
  out->pulVal = &handle;
  velk::Variant ignored;
  if (AskObject(certificate, u"GetCertObj", out.get(), ignored) != KMR_SUCCESS) return nullptr;
  // FindCertificateHandle already refuses stale references and other sessions' handles, so one
  // null covers an unbound object, a stale certificate and a foreign handle alike.
  const std::shared_ptr<CertificateRef> ref = FindCertificateHandle(session, handle);
  return ref ? ref->certificate() : nullptr;
}

}  // namespace tessmoor::script
