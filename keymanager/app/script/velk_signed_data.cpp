// VELKSignedData: a signature held, read and verified for a page.
#include "app/script/velk_signed_data.h"

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "app/script/certificate_calls.h"
#include "app/script/script_data.h"
#include "app/script/signed_data_handles.h"
#include "foundation/capimsg/crypto_msg_sign.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/softmsg/openssl_msg_verify.h"
#include "foundation/support/dates.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// Tag passed to every trace call in this file, so its log lines can be told apart from other
// objects' lines.
constexpr char kTag[] = "CVELKSignedData";

// Member ids that the table dispatch hands to Call. kSetObj is 1 and each later name counts up by
// one, so kToString is 2 and kSignDigest is 12. Inserting a name here renumbers every name after
// it.
enum : DISPID {
  kSetObj = 1,
  kToString,
  kFromString,
  kGetContent,
  kGetCertificate,
  kLocalTime,
  kAlgId,
  kType,
  kVerify,
  kVerifyDigest,
  kSign,
  kSignDigest,
};

// A KeyManagerResult reaches the script host as an HRESULT by a plain cast, so its numeric value
// passes through unchanged.
HRESULT Hr(KeyManagerResult r) { return static_cast<HRESULT>(r); }

// Traces the code with a format that holds one %x and returns the code unchanged, so a failure
// path can log and return in a single expression.
KeyManagerResult Logged(const char* format, KeyManagerResult r) {
  KM_TRACE_ERROR(kTag, format, r);
  return r;
}

// A text of the certificate (provider or container name) in the ANSI code
// page; empty when it has none.
std::string CertificateText(CX509Certificate& cert, KeyManagerResult (CX509Certificate::*read)(char16_t*, uint32_t*)) {
  // This is a two-call read. The first call, with a null buffer, only asks for the length. A
  // failed call or a zero length gives an empty string, which Sign treats as the certificate
  // naming no provider or container.
  uint32_t length = 0;
  if ((cert.*read)(nullptr, &length) != KMR_SUCCESS || length == 0) return {};
  // One extra char16_t leaves room for a terminator. The resize then cuts at the first NUL, so a
  // reported length that counted the terminator adds no trailing NUL to the text.
  std::u16string text(length + 1, u'\0');
  if ((cert.*read)(text.data(), &length) != KMR_SUCCESS) return {};
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  std::vector<uint8_t> ansi;
  if (CStringConvert::StringToBinaryInANSI(text, ansi) != KMR_SUCCESS) return {};
  return std::string(ansi.begin(), ansi.end());
}

// Holds at most one signature, in held_. SetObj, FromString and Sign replace it when they succeed,
// and every reading and verifying member works on whatever is held at that moment.
class CVELKSignedData {
 public:
  explicit CVELKSignedData(PageSession session) : session_(session) {}

  // The first switch runs the members that create a signature or check held_ themselves. Every
  // other member falls through to one shared null check, so the second switch can dereference
  // held_ freely.
  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& f) {
    switch (member.dispid) {
      case kSetObj:
        return Hr(SetObj(f.UInt32(0)));
      case kFromString:
        return Hr(FromString(View(f.String(0))));
      case kVerifyDigest:
        // Although VerifyDigest sits in the first switch, it checks held_ itself, after it has
        // validated its digest argument.
        return Hr(VerifyDigest(View(f.String(0)), f.UInt32(1), f.Object(2), f.Slot<VARIANT_BOOL>(3)));
      case kSign:
        return Hr(Sign(f.Object(0), f.Value(1), f.UInt32(2), View(f.String(3)), f.UInt32(4), f.UInt32(5),
                       f.UInt32(6)));
      case kSignDigest:
        // Nothing is signed, so success would be a lie.
        return Hr(KMR_NOT_SUPPORTED);
      default:
        break;
    }
    // Each member in the second switch uses held_, so this guard must stay between the two
    // switches.
    if (!held_) return Logged("m_pSignedObj is NULL! hr=0x%x", KMR_MISSING_STATE);
    switch (member.dispid) {
      case kToString:
        return Hr(ToString(f.Slot<BSTR>(0)));
      case kGetContent:
        return Hr(Content(f.UInt32(0), f.Slot<BSTR>(1)));
      case kGetCertificate:
        return Hr(Certificate(f.Object(0)));
      case kLocalTime:
        return Hr(LocalTime(f.Slot<BSTR>(0)));
      case kAlgId:
        // The algorithm id and the signature type are read straight from the held signature, with
        // no checks made here.
        return Hr(held_->GetAlgId(f.Slot<ULONG>(0)));
      case kType:
        return Hr(held_->GetSignType(f.Slot<ULONG>(0)));
      case kVerify:
        return Hr(Verify(f.Value(0), f.UInt32(1), f.Object(2), View(f.String(3)), f.Slot<VARIANT_BOOL>(4)));
      default:
        return Hr(KMR_NOT_SUPPORTED);
    }
  }

 private:
  // Takes over a signature the device object handed over for this page
  // session; 0 lets the held one go.
  KeyManagerResult SetObj(uint32_t handle) {
    // Handle 0 releases the held signature, yet the call still reports a bad argument after doing
    // so.
    if (handle == 0) {
      held_.reset();
      return Logged("ulHandle is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    }
    // Ownership moves from the page session into this object. A handle that the session does not
    // know gives null, and in that case the previously held signature is kept.
    std::unique_ptr<CSignedData> taken = TakeSignedDataHandle(session_, handle);
    if (!taken) {
      KM_TRACE_ERROR(kTag, "ulHandle 0x%x names no signature!", handle);
      return KMR_BAD_ARGUMENT;
    }
    held_ = std::move(taken);
    return KMR_SUCCESS;
  }

  /* Signs through the CryptoAPI container of an RSA certificate the page's
   * certificate object is bound to; the new signature replaces the held one
   * only when it is made. */
  KeyManagerResult Sign(IDispatch* certificate, const VARIANT& data, uint32_t charset, std::u16string_view desc,
                        uint32_t digestAlg, uint32_t signType, uint32_t signFlags) {
    if (certificate == nullptr) return Logged("pICert is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    // The script object is resolved to its certificate within this session only. A null result is
    // rejected before any key is touched.
    const CertificatePtr cert = BoundCertificate(certificate, session_);
    if (!cert) return Logged("pCertObj is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    uint32_t keyType = 0;
    KeyManagerResult r = cert->get_KeyType(&keyType);
    if (r != KMR_SUCCESS) return Logged("get_KeyType() failed! hr = 0x%x", r);
    // Only RSA keys are signed here, because ALG_KEY_RSA is OR-ed into the algorithm id below.
    if (keyType != ALG_KEY_RSA) {
      KM_TRACE_ERROR(kTag, "Certificate alg is NOT RSA! ulCertAlg = 0x%x", keyType);
      return KMR_BAD_ARGUMENT;
    }
    // A digest id of 0 means the certificate's own default digest is used.
    if (digestAlg == 0) {
      r = cert->get_DigestAlg(&digestAlg);
      if (r != KMR_SUCCESS) return Logged("get_DigestAlg() failed! hr=0x%x", r);
    }
    KM_TRACE(kTag, "Digest alg id: 0x%x", digestAlg);
    // The signer receives one id that carries both the digest and the key algorithm, joined by
    // bitwise OR. Verify builds its id the same way, from keyType | digest.
    const uint32_t alg = digestAlg | ALG_KEY_RSA;

    // The data is either a string or an object. A non-string that is not an object is rejected at
    // once. An object that yields no stream gets past this check and fails later, on the stream
    // test.
    const BSTR* text = TextOf(data);
    bool isObject = false;
    velk::ComPtr<IStream> stream = StreamOf(data, isObject);
    if (text == nullptr && !isObject) return Logged("Input data type is wrong! hr=0x%x", KMR_INVALID_DATA);
    // The attach flag is cleared rather than rejected. A caller who asks to attach the data to a
    // stream signature gets a detached signature and no error.
    if (isObject && (signFlags & VELK_SIGNATTACH_MSG) != 0) {
      // A stream is always signed detached.
      signFlags &= ~static_cast<uint32_t>(VELK_SIGNATTACH_MSG);
      KM_TRACE(kTag, "VELK_SIGNATTACH_MSG is unuseful in this case!");
    }
    std::vector<uint8_t> content;
    if (text != nullptr) {
      // Only charset values 0 to 3 are accepted, and only text input is checked. Stream input
      // ignores charset.
      if (charset > 3) {
        KM_TRACE_ERROR(kTag, "ulEncodingType is wrong! ulEncodingType=0x%x", charset);
        return KMR_BAD_ARGUMENT;
      }
      // An empty string leaves content empty, so an empty message is signed rather than refused.
      if (SysStringLen(*text) > 0) {
        r = TextBytes(View(*text), charset, content);
        if (r != KMR_SUCCESS) return Logged("Convert text failed! hr=0x%x", r);
      }
    } else if (!stream) {
      return Logged("File stream is NULL! hr=0x%x", KMR_INVALID_DATA);
    }

    // The private key is reached only through the CryptoAPI provider and the container that the
    // certificate names. If either name is missing, the call fails before anything is opened.
    const std::string provider = CertificateText(*cert, &CX509Certificate::get_ProviderName);
    if (provider.empty()) return Logged("Certiticate has no CSP provider name! hr=0x%x", KMR_BAD_ARGUMENT);
    const std::string container = CertificateText(*cert, &CX509Certificate::get_Container);
    if (container.empty()) return Logged("Certiticate has no CSP container name! hr=0x%x", KMR_BAD_ARGUMENT);
    KM_TRACE(kTag, "CSP provider name: %s; container name: %s", provider.c_str(), container.c_str());
    CCryptoProvider csp;
    r = csp.OpenByName(provider.c_str(), container.c_str());
    if (r != KMR_SUCCESS) return Logged("OpenByName() failed! hr=0x%x", r);

    // message is declared after csp and cert, so it is destroyed before them while it still holds
    // their provider handle and certificate pointer.
    CCryptoMsgSign message;
    message.set_Provider(csp.GetProvHandle());
    message.set_SignCert(cert.get());
    message.set_SignFlags(signFlags);
    message.set_DataFormat(signType);
    std::vector<uint8_t> identity;
    // The description goes to the signer as ANSI bytes. An empty description passes no identity
    // bytes.
    if (!desc.empty()) CStringConvert::StringToBinaryInANSI(desc, identity);
    if (text != nullptr) {
      // For text, the total size is given to Init and a single Update is marked as the last one.
      // For a stream, Init gets 0 and ReadBlocks feeds the blocks, flagging the final block.
      r = message.Init(alg, identity, static_cast<uint32_t>(content.size()), nullptr);
      if (r != KMR_SUCCESS) return Logged("pSignMsg->Init() failed! hr=0x%x", r);
      r = message.Update(content, true);
    } else {
      r = message.Init(alg, identity, 0, nullptr);
      if (r != KMR_SUCCESS) return Logged("pSignMsg->Init() failed! hr=0x%x", r);
      uint32_t size = 0;
      r = ReadBlocks(stream.get(), size,
                     [&](std::span<const uint8_t> block, bool last) { return message.Update(block, last); });
    }
    if (r != KMR_SUCCESS) return Logged("pSignMsg->Update() failed! hr=0x%x", r);
    uint32_t length = 0;
    // Final is called twice: first with a null buffer to learn the length, then to fill a buffer
    // of that size. The second call may report a shorter length, which is why the buffer is
    // resized afterward.
    r = message.Final({}, nullptr, &length);
    if (r != KMR_SUCCESS) return Logged("Get signature length failed! hr=0x%x", r);
    std::vector<uint8_t> signature(length);
    r = message.Final({}, signature.data(), &length);
    if (r != KMR_SUCCESS) return Logged("Get signature failed! hr=0x%x", r);
    signature.resize(length);
    // The new signature is parsed into a fresh object, and held_ is replaced only after that
    // succeeds. Any failure up to this point leaves the previous signature in place.
    auto fresh = std::make_unique<CSignedData>();
    r = fresh->SetSignature(signature.data(), static_cast<uint32_t>(signature.size()));
    if (r != KMR_SUCCESS) return Logged("SetSignature() failed! hr=0x%x", r);
    held_ = std::move(fresh);
    return KMR_SUCCESS;
  }

  KeyManagerResult FromString(std::u16string_view text) {
    // An empty string is rejected before decoding. Decoded bytes that do not parse as a signature
    // also leave held_ as it was.
    if (text.empty()) return Logged("bstrSigned is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    std::vector<uint8_t> bytes;
    KeyManagerResult r = CStringConvert::Base64StringToBinary(text, bytes);
    if (r != KMR_SUCCESS) return Logged("Base64StringToBinary() failed! hr=0x%x", r);
    auto fresh = std::make_unique<CSignedData>();
    r = fresh->SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (r != KMR_SUCCESS) return Logged("SetSignature() failed! hr=0x%x", r);
    held_ = std::move(fresh);
    return KMR_SUCCESS;
  }

  KeyManagerResult ToString(BSTR* out) {
    std::vector<uint8_t> sig;
    KeyManagerResult r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetSignature(b, n); }, sig);
    // A signature that is fetched but has no bytes counts as a failure, just as a failed fetch
    // does.
    if (r != KMR_SUCCESS || sig.empty()) return Logged("GetSignature() failed! hr=0x%x", r ? r : KMR_MISSING_STATE);
    std::u16string text;
    r = CStringConvert::BinaryToBase64String(sig, text);
    if (r != KMR_SUCCESS) return Logged("BinaryToBase64() failed! ulDataLen=0x%x", r);
    *out = velk::Bstr::FromUtf16(text).release();
    return KMR_SUCCESS;
  }

  KeyManagerResult Content(uint32_t charset, BSTR* out) {
    // The same range of charset values 0 to 3 as in Sign and Verify applies here.
    if (charset > 3) {
      KM_TRACE_ERROR(kTag, "ulEncodingType is wrong! ulEncodingType=0x%x", charset);
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> content;
    const KeyManagerResult r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetOrgData(b, n); }, content);
    if (r != KMR_SUCCESS) return Logged("GetOrgData() failed! hr=0x%x", r);
    if (content.empty()) return KMR_SUCCESS;  // no content inside: no string
    std::u16string text;
    // A failed conversion is returned without a trace, and *out is left untouched.
    const KeyManagerResult c = BytesText(content, charset, text);
    if (c != KMR_SUCCESS) return c;
    *out = velk::Bstr::FromUtf16(text).release();
    return KMR_SUCCESS;
  }

  // Fills the caller's certificate object with the signer certificate inside the signature. The
  // DER goes through Base64 because CertificateFromBase64 takes text.
  KeyManagerResult Certificate(IDispatch* certificate) {
    if (certificate == nullptr) return Logged("pICertificate is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    std::vector<uint8_t> der;
    KeyManagerResult r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetCertificate(b, n); }, der);
    if (r != KMR_SUCCESS) return Logged("GetCertificate() failed! hr=0x%x", r);
    // If the signature carries no certificate, the call succeeds and the caller's object stays
    // unchanged.
    if (der.empty()) return KMR_SUCCESS;
    std::u16string text;
    r = CStringConvert::BinaryToBase64String(der, text);
    if (r != KMR_SUCCESS) return Logged("BinaryToBase64String() failed! hr=0x%x", r);
    r = CertificateFromBase64(certificate, text);
    if (r != KMR_SUCCESS) return Logged("FromString() failed! hr=0x%x", r);
    return KMR_SUCCESS;
  }

  KeyManagerResult LocalTime(BSTR* out) {
    SYSTEMTIME t{};
    const KeyManagerResult r = held_->GetLocalTime(&t);
    if (r != KMR_SUCCESS) return Logged("GetLocalTime() failed! hr=0x%x", r);
    char text[64];
    // The fields are zero-padded into "YYYY-MM-DD hh:mm:ss". Each field is 16 bits wide, so 64
    // bytes cannot overflow.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    *out = velk::Bstr::FromUtf8(text).release();
    return KMR_SUCCESS;
  }

  /* The verifying certificate's DER: the certificate object's when it holds
   * one, else the signer certificate inside the signature (which proves the
   * signature intact, not who made it). */
  KeyManagerResult VerifyingCertificate(IDispatch* certificate, std::vector<uint8_t>& der) {
    std::u16string text;
    // If the caller's object holds no certificate, the code falls back to the signature's own
    // certificate without any error.
    if (certificate != nullptr && CertificateBase64(certificate, text) == KMR_SUCCESS) {
      // The decoding result is returned as it is, with no trace.
      return CStringConvert::Base64StringToBinary(text, der);
    }
    KM_TRACE(kTag, "No input certificate, need to get certificate from signature!");
    const KeyManagerResult r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetCertificate(b, n); }, der);
    if (r != KMR_SUCCESS || der.empty()) {
      KM_TRACE_ERROR(kTag, "Signature has not certificate data, please set pICertificate!");
      return KMR_BAD_ARGUMENT;
    }
    return KMR_SUCCESS;
  }

  // Prefers the digest recorded in the signature. If that cannot be read or is 0, it falls back to
  // the certificate's default. If both fail, it returns 0.
  uint32_t DigestAlg(CX509Certificate& cert) {
    uint32_t digest = 0;
    if (held_->GetDigestAlg(&digest) != KMR_SUCCESS || digest == 0) {
      // Resets the value so that a failed GetDigestAlg that wrote something cannot leak into the
      // fallback.
      digest = 0;
      cert.get_DigestAlg(&digest);
    }
    return digest;
  }

  KeyManagerResult Verify(const VARIANT& data, uint32_t charset, IDispatch* certificate, std::u16string_view desc,
                          VARIANT_BOOL* passed) {
    *passed = VARIANT_FALSE;
    if (charset > 3) {
      KM_TRACE_ERROR(kTag, "ulEncodingType is wrong! ulEncodingType=0x%x", charset);
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> der;
    KeyManagerResult r = VerifyingCertificate(certificate, der);
    if (r != KMR_SUCCESS) return r;
    CX509Certificate cert;
    r = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (r != KMR_SUCCESS) return Logged("FromBuffer() failed! hr = 0x%x", r);
    uint32_t keyType = 0;
    r = cert.get_KeyType(&keyType);
    if (r != KMR_SUCCESS) return Logged("get_KeyType() failed! hr = 0x%x", r);
    const uint32_t digest = DigestAlg(cert);
    std::vector<uint8_t> sig;
    r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetSignature(b, n); }, sig);
    if (r != KMR_SUCCESS) return Logged("GetSignature() failed! hr = 0x%x", r);
    std::vector<uint8_t> identity;
    if (!desc.empty()) CStringConvert::StringToBinaryInANSI(desc, identity);

    COpenSSLMsgVerify verifier;
    verifier.set_VerifyCert(&cert);
    r = verifier.Init(keyType | digest, identity, 0, nullptr);
    if (r != KMR_SUCCESS) return Logged("pVerifyMsg->Init() failed! hr=0x%x", r);

    // The data sources are tried in this order: non-empty text, then content embedded in the
    // signature, then a stream. So a stream passed with a signature that carries content is
    // ignored in favour of that content.
    const BSTR* text = TextOf(data);
    std::vector<uint8_t> content;
    bool isObject = false;
    velk::ComPtr<IStream> stream = StreamOf(data, isObject);
    if (text != nullptr && SysStringLen(*text) > 0) {
      KM_TRACE(kTag, "Plain text is BSTR!");
      r = TextBytes(View(*text), charset, content);
      if (r == KMR_SUCCESS) r = verifier.Update(content, true);
    } else if (FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetOrgData(b, n); }, content) == KMR_SUCCESS &&
               !content.empty()) {
      KM_TRACE(kTag, "No plain text inputing, get it from signature!");
      r = verifier.Update(content, true);
    } else if (isObject) {
      if (!stream) return Logged("File stream is NULL! hr=0x%x", KMR_INVALID_DATA);
      KM_TRACE(kTag, "Plain text is file stream!");
      uint32_t size = 0;
      r = ReadBlocks(stream.get(), size, [&](std::span<const uint8_t> block, bool last) {
        return verifier.Update(block, last);
      });
    } else {
      return Logged("Signature has not orginal data, please set orgData! hr=0x%x", KMR_BAD_ARGUMENT);
    }
    if (r != KMR_SUCCESS) return Logged("pVerifyMsg->Update() failed! hr=0x%x", r);
    // Final writes a verdict of up to four bytes, and any nonzero byte counts as passed.
    uint8_t verdict[4] = {};
    uint32_t length = sizeof verdict;
    r = verifier.Final(sig, verdict, &length);
    if (r != KMR_SUCCESS) return Logged("pVerifyMsg->Final() failed! hr=0x%x", r);
    *passed = (verdict[0] | verdict[1] | verdict[2] | verdict[3]) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return KMR_SUCCESS;
  }

  KeyManagerResult VerifyDigest(std::u16string_view digest64, uint32_t digestAlg, IDispatch* certificate,
                                VARIANT_BOOL* passed) {
    // Unlike the shared guard in Call, this checks the digest argument before it checks the held
    // signature.
    if (digest64.empty()) return Logged("bstrDigest is null! hr=0x%x", KMR_BAD_ARGUMENT);
    if (!held_) return Logged("m_pSignedObj is NULL! hr=0x%x", KMR_MISSING_STATE);
    *passed = VARIANT_FALSE;
    std::vector<uint8_t> digest;
    KeyManagerResult r = CStringConvert::Base64StringToBinary(digest64, digest);
    if (r != KMR_SUCCESS) return Logged("Base64StringToBinary() failed! hr=0x%x", r);
    // With no certificate object at all there is nothing to check against.
    if (certificate == nullptr) return Logged("pICertificate is NULL! hr=0x%x", KMR_BAD_ARGUMENT);
    std::vector<uint8_t> der;
    // The object is known to be non-null here. It can still hold no certificate, and then the
    // signer certificate inside the signature is used instead.
    r = VerifyingCertificate(certificate, der);
    if (r != KMR_SUCCESS) return r;
    // The DER is parsed only when the digest id must be resolved, using the same preference as
    // Verify.
    if (digestAlg == 0) {
      CX509Certificate cert;
      r = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
      if (r != KMR_SUCCESS) return Logged("FromBuffer() failed! hr = 0x%x", r);
      digestAlg = DigestAlg(cert);
    }
    KM_TRACE(kTag, "Digest alg id: 0x%x", digestAlg);
    std::vector<uint8_t> sig;
    r = FetchBytes([&](uint8_t* b, uint32_t* n) { return held_->GetSignature(b, n); }, sig);
    if (r != KMR_SUCCESS) return Logged("GetSignature() failed! hr = 0x%x", r);
    // No separate verdict is produced here: success sets passed to true, and any failure returns
    // an error with passed left false.
    r = COpenSSLDigestVerify::verify(digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, sig.data(),
                                     static_cast<uint32_t>(sig.size()), der.data(), static_cast<uint32_t>(der.size()));
    if (r != KMR_SUCCESS) return Logged("GetSignature() failed! hr=0x%x", r);
    *passed = VARIANT_TRUE;
    return KMR_SUCCESS;
  }

  // The page session. Its handles are what SetObj takes, and its certificate objects are what Sign
  // resolves.
  PageSession session_;
  // Null until SetObj, FromString or Sign succeeds. SetObj(0) sets it back to null.
  std::unique_ptr<CSignedData> held_;
};

}  // namespace

velk::MemberCall SignedDataBehaviour(PageSession session) {
  // Each call makes a new object. The lambda shares ownership of it, so the object lives as long
  // as any copy of the returned MemberCall.
  auto object = std::make_shared<CVELKSignedData>(session);
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
