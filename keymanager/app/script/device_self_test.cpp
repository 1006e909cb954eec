// The device object's self-test, Validation (31): signs and verifies, or
// makes and opens an envelope of, a test text with the token's certificate
// of the given algorithm and usage, through the object's own members.
#include <string>

#include "app/script/certificate_calls.h"
#include "app/script/device_call.h"
#include "app/script/script_data.h"
#include "app/script/script_object.h"
#include "devices/device_types.h"
#include "foundation/support/trace.h"
#include "velk/automation/object_count.h"

namespace tessmoor::script {

namespace {

constexpr const char* kTag = "CVELKDevice::Validation";
constexpr char16_t kTestText[] = u"测试原文。Test plain text. 1234567890~！@#￥%……&*（）";
constexpr ULONG kUtf8 = 3;
// An SM2 signature over SM3 needs a signer identity: the self-test signs and
// verifies with the standard default one.
constexpr char16_t kDefaultSm2Id[] = u"1234567812345678";

// A new object of one of the scripting classes, for this page session.
velk::ComPtr<IDispatch> NewObject(std::string_view name, PageSession session, velk::ObjectCount& count) {
  for (const ScriptClass& cls : ScriptClasses()) {
    if (cls.name == name) return CreateScriptObject(cls, count, BehaviourOf(cls, session));
  }
  return {};
}

// A certificate object bound to the token's first certificate of the
// algorithm and usage, or null.
velk::ComPtr<IDispatch> FindCertificate(DeviceCall& call, ULONG keyAlg, ULONG usage, velk::ObjectCount& count) {
  uint32_t total = 0;
  if (call.device->GetCertCount(&total, 0) != KMR_SUCCESS) return {};
  for (uint32_t i = 0; i < total; ++i) {
    velk::ComPtr<IDispatch> cert = NewObject("VELKCertificate", call.session, count);
    uint32_t type = 0;
    uint32_t keyUsage = 0;
    if (cert && DeviceGetCertificate(call, i, cert.get()) == S_OK &&
        CertificateKeyType(cert.get(), type) == KMR_SUCCESS && type == keyAlg &&
        CertificateKeyUsage(cert.get(), keyUsage) == KMR_SUCCESS && keyUsage == usage) {
      return cert;
    }
  }
  return {};
}

// The object's ToString.
HRESULT TextOfObject(IDispatch* object, velk::Variant& text) {
  const KeyManagerResult r = AskObject(object, u"ToString", nullptr, text);
  if (r == KMR_SUCCESS && text->vt != VT_BSTR) return Hr(KMR_FAILED);
  return Hr(r);
}

HRESULT SignAndVerify(DeviceCall& call, ULONG keyAlg, const velk::Variant& text, IDispatch* cert,
                      velk::ObjectCount& count) {
  velk::ComPtr<IDispatch> signedData = NewObject("VELKSignedData", call.session, count);
  const velk::Bstr desc = velk::Bstr::FromUtf16(keyAlg == KEY_ALG_SM2 ? kDefaultSm2Id : u"");
  HRESULT hr = DeviceSign(call, keyAlg, *text.get(), kUtf8, desc.get(), 1, 0, signedData.get());
  if (hr != S_OK) {
    KM_TRACE_ERROR(kTag, "Sign() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  velk::Variant signature;
  if (hr = TextOfObject(signedData.get(), signature); hr != S_OK) {
    KM_TRACE_ERROR(kTag, "ToString() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  VARIANT_BOOL passed = VARIANT_FALSE;
  hr = DeviceVerify(call, *text.get(), kUtf8, signature->bstrVal, desc.get(), cert, &passed);
  if (hr != S_OK) {
    KM_TRACE_ERROR(kTag, "Verify() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  // A verification that completes without passing is a failed test.
  if (passed != VARIANT_TRUE) {
    KM_TRACE_ERROR(kTag, "Sign/Verify failed! ulAsymmAlg=0x%x", keyAlg);
    return Hr(KMR_FAILED);
  }
  KM_TRACE(kTag, "Sign/Verify pass! ulAsymmAlg=0x%x", keyAlg);
  return S_OK;
}

HRESULT EncryptAndDecrypt(DeviceCall& call, ULONG keyAlg, const velk::Variant& text, IDispatch* cert,
                          velk::ObjectCount& count) {
  velk::ComPtr<IDispatch> envelopedData = NewObject("VELKEnvelopedData", call.session, count);
  HRESULT hr = DeviceEncrypt(call, *text.get(), kUtf8, cert, 1, envelopedData.get());
  if (hr != S_OK) {
    KM_TRACE_ERROR(kTag, "Encrypt() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  velk::Variant envelope;
  if (hr = TextOfObject(envelopedData.get(), envelope); hr != S_OK) {
    KM_TRACE_ERROR(kTag, "ToString() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  const velk::Variant toText = velk::Variant::Null();
  BSTR opened = nullptr;
  hr = DeviceDecrypt(call, keyAlg, *envelope.get(), kUtf8, *toText.get(), &opened);
  const velk::Bstr plain = velk::Bstr::Adopt(opened);
  if (hr != S_OK) {
    KM_TRACE_ERROR(kTag, "Decrypt() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return hr;
  }
  if (View(plain.get()) != View(text->bstrVal)) {
    KM_TRACE_ERROR(kTag, "Encrypt/Decrypt failed! ulAsymmAlg=0x%x", keyAlg);
    return Hr(KMR_FAILED);
  }
  KM_TRACE(kTag, "Encrypt/Decrypt pass! ulAsymmAlg=0x%x", keyAlg);
  return S_OK;
}

}  // namespace

HRESULT DeviceValidation(DeviceCall& call, ULONG keyAlg, ULONG usage, BSTR content) {
  KM_TRACE_BEGIN(kTag);
  // Asked first, so that an unknown usage is told apart from a token
  // without such a certificate.
  if (usage != KEY_USAGE_SIGN && usage != KEY_USAGE_EXCHANGE) {
    KM_TRACE_ERROR(kTag, "ulUsage is wrong! ulUsage = 0x%x", usage);
    return Hr(KMR_BAD_ARGUMENT);
  }
  // Declared first: the objects made below go before their count.
  velk::ObjectCount count;
  const velk::Variant text =
      velk::Variant::String(velk::Bstr::FromUtf16(IsEmpty(content) ? std::u16string_view(kTestText) : View(content)));
  velk::ComPtr<IDispatch> cert = FindCertificate(call, keyAlg, usage, count);
  if (!cert) {
    KM_TRACE_ERROR(kTag, "Certificate has not found! ulAsymmAlg=0x%x, ulUsage=0x%x", keyAlg, usage);
    return Hr(KMR_CERTIFICATE_NOT_FOUND);
  }
  return usage == KEY_USAGE_SIGN ? SignAndVerify(call, keyAlg, text, cert.get(), count)
                                 : EncryptAndDecrypt(call, keyAlg, text, cert.get(), count);
}

}  // namespace tessmoor::script
