// VELKCertificate's members.
#include "app/script/velk_certificate.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "app/script/certificate_ref.h"
#include "app/script/identity_numbers.h"
#include "app/script/personal_store.h"
#include "app/script/script_prompter.h"
#include "foundation/support/code_page.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// The checks get_ValidType runs for dispid 16; dispid 25 passes the caller's own flags instead.
constexpr uint32_t kAllChecks = CERT_CHECK_TIME | CERT_CHECK_CHAIN | CERT_CHECK_CRL;
// Preset validity result, which stays in place when get_ValidType fails.
constexpr uint32_t kValidTypeUnknown = 64;
constexpr int64_t kFileTimeEpochOffset = 11644473600;  // seconds from 1601 to 1970

using TextCall = std::function<KeyManagerResult(char16_t*, uint32_t*)>;

// The two-call convention: the length, then the text. A length of 0 is no
// text and success.
KeyManagerResult ReadText(const char* tag, const TextCall& call, std::u16string& text) {
  // Cleared first, so a failed read never leaves an earlier text behind.
  text.clear();
  uint32_t length = 0;
  // The first call, with no buffer, only asks for the length in characters.
  if (const KeyManagerResult res = call(nullptr, &length); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "Get length failed! ulRes=0x%x", res);
    return res;
  }
  if (length == 0) return KMR_SUCCESS;
  // One zero character beyond the reported length keeps the text terminated even when the call
  // fills every reported place; a length of 5 gives a 6-character buffer.
  std::u16string buffer(length + 1, u'\0');
  if (const KeyManagerResult res = call(buffer.data(), &length); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "Get value failed! ulRes=0x%x", res);
    return res;
  }
  // Trimmed at the first zero, since the reported length may count a terminator or spare room.
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  text = std::move(buffer);
  return KMR_SUCCESS;
}

// Stores a text as the member's BSTR result; no text leaves the slot unset.
void PutText(BSTR* slot, const std::u16string& text) {
  if (!text.empty()) *slot = velk::Bstr::FromUtf16(text).release();
}

// Turns a BSTR into ANSI for the calls that take char strings. A null BSTR reads as empty, because
// SysStringLen of null is 0, and a failed conversion also yields an empty string.
std::string Ansi(BSTR text) {
  return WideToCodePage(std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text)), CodePage::Ansi)
      .value_or("");
}

KeyManagerResult FormatDate(const FILETIME& time, std::u16string& out) {
  // A FILETIME counts 100-nanosecond ticks from 1601. For example, 116444736000000000 ticks divide
  // to 11644473600 seconds, and subtracting the offset gives 0, which formats as 1970-01-01.
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const time_t seconds = static_cast<time_t>(ticks / 10000000) - kFileTimeEpochOffset;
  std::tm fields{};
  // A time that gmtime_r can't break down surfaces as KMR_FAILED.
  if (gmtime_r(&seconds, &fields) == nullptr) return KMR_FAILED;
  char text[32];
  // Only the UTC date is kept, as year-month-day; the time of day is dropped.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
  out.assign(text, text + std::char_traits<char>::length(text));
  return KMR_SUCCESS;
}

// One script certificate object. It holds a shared reference to the bound certificate and, for a
// certificate it loaded from text, the lease that keeps that certificate alive for other objects
// bound to it.
class CVELKCertificate {
 public:
  explicit CVELKCertificate(PageSession session) : session_(session) {}

  // Every member call comes here. The end trace is written only on success, and the
  // KeyManagerResult goes back unchanged as the HRESULT.
  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& frame) {
    const std::string tag = "CVELKCertificate::" + std::string(member.name);
    KM_TRACE_BEGIN(tag.c_str());
    const KeyManagerResult res = Dispatch(tag.c_str(), member.dispid, frame);
    if (res == KMR_SUCCESS) KM_TRACE_END(tag.c_str());
    return static_cast<HRESULT>(res);
  }

 private:
  KeyManagerResult Dispatch(const char* tag, DISPID dispid, velk::CallFrame& frame) {
    // Dispids 1, 2 and 17 work with or without a bound certificate, so they are served before the
    // binding check.
    switch (dispid) {
      case 1:
        return SetCertObj(tag, frame.UInt32(0));
      // Answers handle 0, not an error, when nothing live is bound.
      case 2:
        *frame.Slot<ULONG>(0) = bound_ && bound_->Alive() ? bound_->handle() : 0;
        return KMR_SUCCESS;
      case 17:
        return FromString(tag, frame.String(0));
      default:
        break;
    }
    // Every other member needs a live certificate; a missing or stale binding answers
    // KMR_MISSING_STATE.
    CX509Certificate* cert = Bound(tag);
    if (cert == nullptr) return KMR_MISSING_STATE;
    switch (dispid) {
      case 3:
        return Text(tag, frame, 0, [cert](char16_t* o, uint32_t* l) { return cert->get_SN(o, l); });
      case 4:
        return cert->get_KeyType(frame.Slot<ULONG>(0));
      case 5:
        return cert->get_KeyUsage(frame.Slot<ULONG>(0));
      case 6:
        return Text(tag, frame, 0, [cert](char16_t* o, uint32_t* l) { return cert->get_IssuerName(nullptr, o, l); });
      // Dispid 7 reads the start of validity and 8 the end.
      case 7:
      case 8:
        return ValidDate(tag, *cert, dispid == 7, frame.Slot<BSTR>(0));
      case 9:
        return Text(tag, frame, 0, [cert](char16_t* o, uint32_t* l) { return cert->get_SubjectName(nullptr, o, l); });
      case 10:
        return Text(tag, frame, 0, [cert](char16_t* o, uint32_t* l) { return cert->get_KeyIdentifier(o, l); });
      case 11:
        return Identity(*cert, IdentityNumber::OrgCode, frame.Slot<BSTR>(0));
      case 12:
        return Text(tag, frame, 0, [cert](char16_t* o, uint32_t* l) { return cert->get_Container(o, l); });
      case 13:
        return IsRegisted(*cert, frame.Slot<VARIANT_BOOL>(0));
      // Dispid 14 registers the certificate in the personal store and 15 removes it.
      case 14:
      case 15:
        return Registration(tag, *cert, dispid == 14);
      case 16:
        return ValidType(tag, *cert, kAllChecks, frame.Slot<ULONG>(0));
      case 18:
        return ToString(tag, *cert, frame.Slot<BSTR>(0));
      case 19:
        return OpenViewDialog(tag);
      case 20:
        *frame.Slot<ULONG>(0) = CertificateType(*cert);
        return KMR_SUCCESS;
      case 21:
        return Identity(*cert, IdentityNumber::BrNo, frame.Slot<BSTR>(0));
      case 22:
        return Identity(*cert, IdentityNumber::SSNo, frame.Slot<BSTR>(0));
      case 23:
        return Identity(*cert, IdentityNumber::IDCardNo, frame.Slot<BSTR>(0));
      case 24:
        return ExtensionByOid(tag, *cert, frame.String(0), *frame.Slot<VARIANT>(1));
      case 25:
        return ValidType(tag, *cert, frame.UInt32(0), frame.Slot<ULONG>(1));
      case 26:
      // Dispid 26 reads a node of the issuer name and 27 a node of the subject name.
      case 27:
        return NameNode(tag, *cert, dispid == 26, frame.String(0), frame.Slot<BSTR>(1));
      case 28:
        return Identity(*cert, IdentityNumber::TaxCode, frame.Slot<BSTR>(0));
      case 29:
        return cert->get_DigestAlg(frame.Slot<ULONG>(0));
      case 30:
        return Identity(*cert, IdentityNumber::USCCode, frame.Slot<BSTR>(0));
      // Bound() has already confirmed here that bound_ is set and alive.
      case 31:
        *frame.Slot<INT>(0) = bound_->deviceIndex();
        return KMR_SUCCESS;
      default:
        return KMR_NOT_SUPPORTED;
    }
  }

  // The bound certificate while its owner keeps it, else null.
  CX509Certificate* Bound(const char* tag) const {
    // A reference whose owner let the certificate go reports not Alive and is treated as no
    // binding.
    if (!bound_ || !bound_->Alive()) {
      KM_TRACE_ERROR(tag, "m_pCertObject is NULL!");
      return nullptr;
    }
    return bound_->certificate().get();
  }

  // Lets the bound certificate go; one it loaded itself goes stale for
  // every other object bound to it.
  void Unbind() {
    bound_.reset();
    lease_.reset();
  }

  // Binds to a certificate through a handle of this session. A zero handle drops the current
  // binding and fails. An unknown handle fails but keeps the current binding.
  KeyManagerResult SetCertObj(const char* tag, ULONG handle) {
    if (handle == 0) {
      Unbind();
      KM_TRACE_ERROR(tag, "ulHandle is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::shared_ptr<CertificateRef> ref = FindCertificateHandle(session_, handle);
    if (!ref) {
      KM_TRACE_ERROR(tag, "ulHandle is wrong! ulHandle=0x%x", handle);
      return KMR_BAD_ARGUMENT;
    }
    // Rebinding to the same reference returns early. Unbind would drop lease_ and make the
    // object's own loaded certificate stale for every object that borrows it.
    if (ref == bound_) return KMR_SUCCESS;
    Unbind();
    bound_ = std::move(ref);
    return KMR_SUCCESS;
  }

  // Loads a DER certificate from Base64 text and binds to it as the object's own. Empty or null
  // text fails before the current binding is touched.
  KeyManagerResult FromString(const char* tag, BSTR text) {
    if (SysStringLen(text) == 0) {
      KM_TRACE_ERROR(tag, "bstrCert is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (lease_) Unbind();  // an owned certificate goes; a borrowed one stays until the load succeeds
    std::vector<uint8_t> der;
    if (const KeyManagerResult res =
            CStringConvert::Base64StringToBinary(std::u16string_view(text, SysStringLen(text)), der);
        res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "Base64StringToBinary() failed! ulRes=0x%x", res);
      return res;
    }
    auto cert = std::make_shared<CX509Certificate>();
    if (const KeyManagerResult res = cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
        res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "FromBuffer() failed! ulRes=0x%x", res);
      // A failed parse also drops any borrowed binding that is still held, so the object ends
      // unbound.
      Unbind();
      return res;
    }
    // On success the old binding goes first. The fresh lease is then made before the reference so
    // that the new reference is tied to it.
    Unbind();
    lease_ = std::make_shared<int>(0);
    bound_ = CertificateRef::Leased(session_, std::move(cert), CertificateSource::Loaded, 0, lease_);
    return KMR_SUCCESS;
  }

  // Reads a text with the two-call convention and stores it in the given result slot only on
  // success.
  static KeyManagerResult Text(const char* tag, velk::CallFrame& frame, size_t slot, const TextCall& call) {
    std::u16string text;
    const KeyManagerResult res = ReadText(tag, call, text);
    if (res == KMR_SUCCESS) PutText(frame.Slot<BSTR>(slot), text);
    return res;
  }

  static KeyManagerResult ValidDate(const char* tag, CX509Certificate& cert, bool from, BSTR* slot) {
    FILETIME notBefore, notAfter;
    if (const KeyManagerResult res = cert.get_ValidDate(&notBefore, &notAfter); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "get_ValidDate() failed! ulRes=0x%x", res);
      return res;
    }
    std::u16string text;
    if (const KeyManagerResult res = FormatDate(from ? notBefore : notAfter, text); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "FileTimeToSystemTime() failed! ulRes=0x%x", res);
      return res;
    }
    PutText(slot, text);
    return KMR_SUCCESS;
  }

  // Always succeeds; a certificate without that number leaves the result unset.
  static KeyManagerResult Identity(CX509Certificate& cert, IdentityNumber which, BSTR* slot) {
    PutText(slot, IdentityNumberOf(cert, which));
    return KMR_SUCCESS;
  }

  // The result is preset to false, so a failed store lookup answers false along with its error.
  static KeyManagerResult IsRegisted(CX509Certificate& cert, VARIANT_BOOL* slot) {
    *slot = VARIANT_FALSE;
    bool found = false;
    if (const KeyManagerResult res = IsInPersonalStore(cert, found); res != KMR_SUCCESS) return res;
    if (found) *slot = VARIANT_TRUE;
    return KMR_SUCCESS;
  }

  KeyManagerResult Registration(const char* tag, CX509Certificate& cert, bool add) const {
    // Only certificates bound from a token can be registered or removed; loaded and store
    // certificates answer KMR_NOT_SUPPORTED.
    if (bound_->source() != CertificateSource::Token) {
      KM_TRACE_ERROR(tag, "This certificate is not from a token! source=0x%x", static_cast<uint32_t>(bound_->source()));
      return KMR_NOT_SUPPORTED;
    }
    const KeyManagerResult res = add ? cert.RegistToIE() : RemoveFromPersonalStore(cert);
    if (res != KMR_SUCCESS) KM_TRACE_ERROR(tag, "%s failed! ulRes=0x%x", add ? "RegistToIE()" : "UnregistrFromIE()", res);
    return res;
  }

  static KeyManagerResult ValidType(const char* tag, CX509Certificate& cert, uint32_t flags, ULONG* slot) {
    *slot = kValidTypeUnknown;
    uint32_t status = kValidTypeUnknown;
    const KeyManagerResult res = cert.get_ValidType(flags, &status);
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "get_ValidType() failed! ulRes=0x%x", res);
      return res;
    }
    *slot = status;
    return KMR_SUCCESS;
  }

  static KeyManagerResult ToString(const char* tag, CX509Certificate& cert, BSTR* slot) {
    uint32_t length = 0;
    // A size query that succeeds with length 0 is reported as KMR_MISSING_STATE, since there is
    // nothing to encode.
    if (const KeyManagerResult res = cert.ToBuffer(nullptr, &length); res != KMR_SUCCESS || length == 0) {
      KM_TRACE_ERROR(tag, "ToBuffer() failed! ulRes=0x%x", res);
      return res != KMR_SUCCESS ? res : KMR_MISSING_STATE;
    }
    std::vector<uint8_t> der(length);
    if (const KeyManagerResult res = cert.ToBuffer(der.data(), &length); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "ToBuffer() failed! ulRes=0x%x", res);
      return res;
    }
    std::u16string text;
    if (const KeyManagerResult res = CStringConvert::BinaryToBase64String(der, text); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "BinaryToBase64String() failed! ulRes=0x%x", res);
      return res;
    }
    PutText(slot, text);
    return KMR_SUCCESS;
  }

  KeyManagerResult OpenViewDialog(const char* tag) const {
    // The prompter is held in a local for the whole call, so it stays alive while the view is
    // shown.
    const std::shared_ptr<app::Prompter> prompter = ScriptPrompter();
    if (!prompter) {
      // No desktop to show it on, as for a service: the view counts as cancelled.
      KM_TRACE_ERROR(tag, "No dialog can be shown! ulRes=0x%x", KMR_CANCELLED);
      return KMR_CANCELLED;
    }
    prompter->ShowCertificate(bound_->certificate());
    return KMR_SUCCESS;
  }

  // Looks up an extension by OID, converted to ANSI for the certificate call. A text value comes
  // back as VT_BSTR and a number as VT_UI4; a None value fails with KMR_FAILED.
  static KeyManagerResult ExtensionByOid(const char* tag, CX509Certificate& cert, BSTR oid, VARIANT& slot) {
    if (SysStringLen(oid) == 0) {
      KM_TRACE_ERROR(tag, "bstrID or pVal is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    ExtensionValue value;
    if (const KeyManagerResult res = cert.get_ExtensionByOid(Ansi(oid).c_str(), value); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "get_ExtensionByOid() failed! ulRes=0x%x", res);
      return res;
    }
    switch (value.kind) {
      case ExtensionValue::Kind::Text:
        slot.vt = VT_BSTR;
        slot.bstrVal = velk::Bstr::FromUtf16(value.text).release();
        return KMR_SUCCESS;
      case ExtensionValue::Kind::Number:
        slot.vt = VT_UI4;
        slot.ulVal = value.number;
        return KMR_SUCCESS;
      case ExtensionValue::Kind::None:
        break;
    }
    KM_TRACE_ERROR(tag, "Value type is unknown! VT = 0x%x", static_cast<uint32_t>(VT_EMPTY));
    return KMR_FAILED;
  }

  static KeyManagerResult NameNode(const char* tag, CX509Certificate& cert, bool issuer, BSTR node, BSTR* slot) {
    // The node name from the page is mapped to the attribute key that the name calls take.
    const std::string key = NameAttributeKey(Ansi(node));
    std::u16string text;
    const KeyManagerResult res = ReadText(tag,
                                          [&](char16_t* o, uint32_t* l) {
                                            return issuer ? cert.get_IssuerName(key.c_str(), o, l)
                                                          : cert.get_SubjectName(key.c_str(), o, l);
                                          },
                                          text);
    if (res != KMR_SUCCESS) return res;
    if (text.empty()) {
      // A name without that attribute.
      KM_TRACE_ERROR(tag, "Can't find node name:%s", key.c_str());
      return KMR_BAD_ARGUMENT;
    }
    PutText(slot, text);
    return KMR_SUCCESS;
  }

  // The certificate reference the members act on; it is null while unbound.
  std::shared_ptr<CertificateRef> bound_;
  // While the object holds a certificate it loaded itself: that
  // certificate's keep-alive for the objects that borrow it.
  std::shared_ptr<const void> lease_;
  PageSession session_;  // the page session whose handles the object takes and gives
};

}  // namespace

// The returned call shares the object, so the object lives as long as any copy of that call.
velk::MemberCall CertificateBehaviour(PageSession session) {
  auto object = std::make_shared<CVELKCertificate>(session);
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
