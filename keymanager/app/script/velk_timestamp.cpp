// VELKTimestamp: a time-stamp response read and verified for a page.
#include "app/script/velk_timestamp.h"

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "app/script/interface_tables.h"
#include "app/script/path_grants.h"
#include "app/script/script_data.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"
#include "foundation/timestamp/timestamp.h"
#include "velk/automation/bstr.h"
#include "velk/automation/error_info.h"

namespace tessmoor::script {

namespace {

// Names this object in trace lines; the error object carries its own separate name string.
constexpr char kTag[] = "CVELKTimestamp";

// Dispatch identifiers of the members, numbered from 1 in the order listed; Dispatch switches on
// them, so a new member needs both an entry here and a case there.
enum : DISPID {
  kFromString = 1,
  kLocalTime,
  kMessageImprint,
  kMessageImprintAlg,
  kCertificate,
  kSignature,
  kVerify,
  kVerifyWithDigest,
  kVerifyWithMessage,
  kVerifyWithFile,
  kSignWithDigest,
  kSignWithMessage,
  kSignWithFile,
  kToString,
};

// A result with the log line that explains it, which also becomes the
// description of the error object a failing call leaves.
struct Outcome {
  // Defaults to KMR_SUCCESS, so a value-initialized Outcome, as Done returns, counts as success
  // and its message is never logged.
  KeyManagerResult code = KMR_SUCCESS;
  std::string message;
};

// Pairs a code with a message; with no arguments the format text is kept verbatim, so a literal
// percent sign survives, otherwise it is formatted into 256 bytes and anything longer is cut at
// 255 characters.
template <class... A>
Outcome Failed(KeyManagerResult code, const char* format, A... args) {
  if constexpr (sizeof...(A) == 0) {
    return {code, format};
  } else {
    char text[256];
    snprintf(text, sizeof text, format, args...);
    return {code, text};
  }
}

Outcome Done() { return {}; }

// A Base64 argument; an empty one is none.
KeyManagerResult Optional64(BSTR text, std::vector<uint8_t>& out) {
  // Cleared first so an empty argument leaves no bytes from an earlier use of out.
  out.clear();
  if (View(text).empty()) return KMR_SUCCESS;
  return CStringConvert::Base64StringToBinary(View(text), out);
}

// Ownership of the new BSTR passes to the caller through out; a null result from the allocation is
// reported as KMR_FAILED.
KeyManagerResult NewText(std::u16string_view text, BSTR* out) {
  *out = velk::Bstr::FromUtf16(text).release();
  return *out == nullptr ? KMR_FAILED : KMR_SUCCESS;
}

// Encodes first and allocates the BSTR only when encoding succeeded, so on an encoding failure out
// is left untouched.
KeyManagerResult NewBase64(std::span<const uint8_t> bytes, BSTR* out) {
  std::u16string text;
  const KeyManagerResult r = CStringConvert::BinaryToBase64String(bytes, text);
  return r != KMR_SUCCESS ? r : NewText(text, out);
}

// Holds at most one decoded time stamp between calls; FromString replaces it, the read and verify
// members need it, and the sign members work on a local CTimestamp instead.
class CVELKTimestamp {
 public:
  explicit CVELKTimestamp(app::Prompter* prompter) : prompter_(prompter) {}

  // Every failure is traced and also left as the thread's error object with the same message; the
  // KeyManagerResult code itself is cast to the HRESULT returned.
  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& f) {
    const Outcome o = Dispatch(member.dispid, f);
    if (o.code != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "%s", o.message.c_str());
      SetErrorInfo(0, velk::MakeErrorInfo(kIVELKTimestamp.iid, "Tessmoor.VELKTimestamp", o.message).get());
    }
    return static_cast<HRESULT>(o.code);
  }

 private:
  // The first switch handles the members that need no loaded time stamp; all others fall through
  // to the null check, so calling them before a FromString call fails with KMR_MISSING_STATE.
  Outcome Dispatch(DISPID id, velk::CallFrame& f) {
    switch (id) {
      case kFromString:
        return FromString(View(f.String(0)));
      case kSignWithDigest:
        return SignWithDigest(f);
      case kSignWithMessage:
        return SignWithMessage(f);
      case kSignWithFile:
        return SignWithFile(f);
      default:
        break;
    }
    if (!ts_) return Failed(KMR_MISSING_STATE, "m_pTS is NULL!");
    switch (id) {
      case kLocalTime:
        return LocalTime(f.Slot<BSTR>(0));
      case kMessageImprint:
      case kMessageImprintAlg:
        // Both members share one read of the imprint; only the slot matching the member is passed,
        // so MessageImprint fills the Base64 bytes and MessageImprintAlg only the algorithm flag.
        return Imprint(id == kMessageImprint ? f.Slot<BSTR>(0) : nullptr,
                       id == kMessageImprintAlg ? f.Slot<ULONG>(0) : nullptr);
      case kCertificate:
        return Certificate(f.Slot<BSTR>(0));
      case kSignature:
        return Signature(f.Slot<BSTR>(0));
      case kVerify:
        return Verify(f.String(0));
      case kVerifyWithDigest:
        return VerifyWithDigest(View(f.String(0)), f.String(2));
      case kVerifyWithMessage:
        return VerifyWithMessage(f);
      case kVerifyWithFile:
        return VerifyWithFile(f);
      case kToString:
        return ToString(f.Slot<BSTR>(0));
      default:
        return Failed(KMR_NOT_SUPPORTED, "This function isn't supported!");
    }
  }

  Outcome FromString(std::u16string_view text) {
    // An empty or null argument is refused before any decoding.
    if (text.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrTimeStamp is NULL!");
    std::vector<uint8_t> der;
    const KeyManagerResult decoded = CStringConvert::Base64StringToBinary(text, der);
    // A Base64 string that decodes to no bytes is refused as a conversion failure even though
    // decoding itself succeeded.
    if (decoded != KMR_SUCCESS || der.empty()) {
      return Failed(decoded != KMR_SUCCESS ? decoded : KMR_CONVERSION_FAILED, "lpbtTimeStamp is NULL!");
    }
    // The new one stays held even when it does not decode: later calls then
    // fail as an empty one answers.
    ts_ = std::make_unique<CTimestamp>();
    const KeyManagerResult r = ts_->decode(der.data(), static_cast<uint32_t>(der.size()));
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->decode() failed! hr = 0x%x", r);
    return Done();
  }

  Outcome LocalTime(BSTR* out) {
    tm t{};
    const KeyManagerResult r = ts_->get_localTime(&t);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->get_localTime() failed!");
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; with tm_mon 0 and tm_mday 5
    // the date part ends in "-01-05".
    snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    // The message is carried on success too, but Call logs it only when NewText failed.
    return Outcome{NewText(velk::Utf8ToUtf16(text), out), "SysAllocString() failed!"};
  }

  Outcome Imprint(BSTR* text, ULONG* alg) {
    // The imprint must fit in 64 bytes; length goes in as the buffer size and is then taken as the
    // number of bytes filled, which bounds the Base64 encoding.
    uint8_t bytes[64];
    uint32_t length = sizeof bytes;
    uint32_t flag = 0;
    const KeyManagerResult r = ts_->get_msgImprint(&flag, bytes, &length);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->get_msgImprint() failed! hr = 0x%x", r);
    if (alg != nullptr) *alg = flag;
    if (text != nullptr) {
      const KeyManagerResult e = NewBase64({bytes, length}, text);
      if (e != KMR_SUCCESS) return Failed(e, "BinaryToBase64String() failed! hr = 0x%x", e);
    }
    return Done();
  }

  // Two calls: the length, then the bytes.
  template <class Getter>
  static KeyManagerResult Fetch(Getter get, std::vector<uint8_t>& out) {
    // The first call passes no buffer and only learns the length.
    uint32_t length = 0;
    KeyManagerResult r = get(nullptr, &length);
    if (r != KMR_SUCCESS) return r;
    out.assign(length, 0);
    if (length == 0) return KMR_SUCCESS;
    // The second call may report fewer bytes than the first, so the vector is shrunk to the final
    // length; a zero length skips this call and leaves an empty vector.
    r = get(out.data(), &length);
    out.resize(length);
    return r;
  }

  Outcome Certificate(BSTR* out) {
    std::vector<uint8_t> der;
    const KeyManagerResult r = Fetch([&](uint8_t* b, uint32_t* n) { return ts_->get_cert(b, n); }, der);
    // A time stamp without a certificate is not an error: the page gets an empty string and
    // success.
    if (r != KMR_SUCCESS || der.empty()) {
      KM_TRACE(kTag, "No certificate in TS!");
      return Outcome{NewText(u"", out), "SysAllocString() failed!"};
    }
    const KeyManagerResult e = NewBase64(der, out);
    if (e != KMR_SUCCESS) return Failed(e, "BinaryToBase64String() failed! hr = 0x%x", e);
    return Done();
  }

  Outcome Signature(BSTR* out) {
    std::vector<uint8_t> sig;
    const KeyManagerResult r = Fetch([&](uint8_t* b, uint32_t* n) { return ts_->get_signature(b, n); }, sig);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->get_signature() failed! hr = 0x%x", r);
    // Unlike the certificate, an empty signature fails the call.
    if (sig.empty()) return Failed(KMR_FAILED, "ulSigLen is 0!");
    const KeyManagerResult e = NewBase64(sig, out);
    if (e != KMR_SUCCESS) return Failed(e, "BinaryToBase64String() failed! hr = 0x%x", e);
    return Done();
  }

  // Returns the whole held time stamp as Base64, the text form FromString reads.
  Outcome ToString(BSTR* out) {
    std::vector<uint8_t> der;
    const KeyManagerResult r = Fetch([&](uint8_t* b, uint32_t* n) { return ts_->get_timestamp(b, n); }, der);
    if (r != KMR_SUCCESS) return Failed(r, "get_timestamp() failed! hr = 0x%x", r);
    const KeyManagerResult e = NewBase64(der, out);
    if (e != KMR_SUCCESS) return Failed(e, "BinaryToBase64String() failed! hr = 0x%x", e);
    return Done();
  }

  Outcome Verify(BSTR serverCert) {
    std::vector<uint8_t> cert;
    // An empty certificate argument is passed on to verify as an empty vector.
    KeyManagerResult r = Optional64(serverCert, cert);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    r = ts_->verify(cert);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->verify() failed! hr = 0x%x", r);
    return Done();
  }

  Outcome VerifyWithDigest(std::u16string_view digest64, BSTR serverCert) {
    if (digest64.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrDigest is NULL!");
    std::vector<uint8_t> cert;
    std::vector<uint8_t> digest;
    KeyManagerResult r = Optional64(serverCert, cert);
    // The certificate is decoded first; a failure in either decoding is reported with the same
    // message.
    if (r == KMR_SUCCESS) r = CStringConvert::Base64StringToBinary(digest64, digest);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    r = ts_->verify(digest, cert);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->verify() failed! hr = 0x%x", r);
    return Done();
  }

  Outcome VerifyWithMessage(velk::CallFrame& f) {
    const std::u16string_view message = View(f.String(0));
    const ULONG charset = f.UInt32(1);
    if (message.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrMessage is NULL!");
    // Only encodings 0 to 3 reach TextBytes, which turns the text into the bytes that are
    // verified; argument 2 is passed on to verifyMessage unchanged.
    if (charset > 3) return Failed(KMR_BAD_ARGUMENT, "ulEncodingType is wrong! ulEncodingType=0x%x", charset);
    std::vector<uint8_t> bytes;
    KeyManagerResult r = TextBytes(message, charset, bytes);
    if (r != KMR_SUCCESS) return Failed(r, "Convert message failed! hr = 0x%x", r);
    std::vector<uint8_t> serverCert;
    std::vector<uint8_t> userCert;
    // Arguments 3 and 5 are optional Base64 certificates; argument 4 goes through as text.
    r = Optional64(f.String(3), serverCert);
    if (r == KMR_SUCCESS) r = Optional64(f.String(5), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    r = ts_->verifyMessage(bytes, f.UInt32(2), serverCert, View(f.String(4)), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->verify() failed! hr = 0x%x", r);
    return Done();
  }

  // The file is read only; it must be a path the user agrees to, by the
  // same rule as the stream factory's.
  Outcome VerifyWithFile(velk::CallFrame& f) {
    const std::u16string_view path = View(f.String(0));
    if (path.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrFilePath is NULL!");
    std::vector<uint8_t> serverCert;
    std::vector<uint8_t> userCert;
    // The certificates are decoded before the path is checked, so malformed Base64 fails without
    // the user being asked.
    KeyManagerResult r = Optional64(f.String(2), serverCert);
    if (r == KMR_SUCCESS) r = Optional64(f.String(4), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    std::string canonical;
    // canonical receives the agreed path in UTF-8 and is converted back to UTF-16 for verifyFile,
    // so the file read is the path the agreement covered.
    r = AgreedPath(grants_, prompter_, path, u"read the file to check its time stamp", canonical);
    if (r != KMR_SUCCESS) return Failed(r, "Path is not allowed! hr = 0x%x", r);
    r = ts_->verifyFile(velk::Utf8ToUtf16(canonical), f.UInt32(1), serverCert, View(f.String(3)), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "m_pTS->verify() failed! hr = 0x%x", r);
    return Done();
  }

  Outcome SignWithDigest(velk::CallFrame& f) {
    // The held time stamp is dropped before any validation, so after a SignWithDigest call the
    // reading members fail with KMR_MISSING_STATE until FromString runs again.
    ts_.reset();
    const std::u16string_view digest64 = View(f.String(1));
    if (digest64.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrDigest is NULL!");
    std::vector<uint8_t> digest;
    const KeyManagerResult r = CStringConvert::Base64StringToBinary(digest64, digest);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    // Signing works on a local object discarded on return; nothing it produces is kept in ts_.
    CTimestamp fresh;
    const KeyManagerResult s = fresh.sign(View(f.String(0)), digest, f.UInt32(2), u"", {});
    return Failed(s, "m_pTS->sign() failed! hr = 0x%x", s);
  }

  Outcome SignWithMessage(velk::CallFrame& f) {
    // Drops the held time stamp just as SignWithDigest does.
    ts_.reset();
    const std::u16string_view message = View(f.String(1));
    const ULONG charset = f.UInt32(2);
    if (message.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrMessage is NULL!");
    if (charset > 3) return Failed(KMR_BAD_ARGUMENT, "ulEncodingType is wrong! ulEncodingType=0x%x", charset);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> userCert;
    KeyManagerResult r = TextBytes(message, charset, bytes);
    if (r == KMR_SUCCESS) r = Optional64(f.String(5), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    CTimestamp fresh;
    const KeyManagerResult s = fresh.signMessage(View(f.String(0)), bytes, f.UInt32(3), View(f.String(4)), userCert);
    return Failed(s, "m_pTS->sign() failed! hr = 0x%x", s);
  }

  // Leaves the held time stamp as it is.
  Outcome SignWithFile(velk::CallFrame& f) {
    const std::u16string_view path = View(f.String(1));
    if (path.empty()) return Failed(KMR_BAD_ARGUMENT, "bstrFilePath is NULL!");
    std::vector<uint8_t> userCert;
    // Only argument 4 is decoded from Base64; arguments 0 and 3 go through as text.
    const KeyManagerResult r = Optional64(f.String(4), userCert);
    if (r != KMR_SUCCESS) return Failed(r, "Base64StringToBinary() failed! hr = 0x%x", r);
    CTimestamp fresh;
    const KeyManagerResult s = fresh.signFile(View(f.String(0)), path, f.UInt32(2), View(f.String(3)), userCert);
    return Failed(s, "m_pTS->sign() failed! hr = 0x%x", s);
  }

  app::Prompter* prompter_;
  PathGrants grants_;  // none: every file is asked about
  // Null until FromString runs, and again after SignWithDigest or SignWithMessage.
  std::unique_ptr<CTimestamp> ts_;
};

}  // namespace

velk::MemberCall TimestampBehaviour(app::Prompter* prompter) {
  // The returned callable shares ownership of the object, so it lives as long as any copy of the
  // behaviour and keeps ts_ and grants_ across calls.
  auto object = std::make_shared<CVELKTimestamp>(prompter);
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
