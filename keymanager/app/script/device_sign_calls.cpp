// Signing with the token's keys and verifying through its session: Sign (22),
// Verify (23), SignDigest (29), VerifyDigest (30).
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/script/certificate_calls.h"
#include "app/script/device_call.h"
#include "app/script/pin_prompt.h"
#include "app/script/script_data.h"
#include "app/script/signed_data_handles.h"
#include "devices/session.h"
#include "foundation/capimsg/crypto_msg_verify.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"
#include "velk/automation/error_info.h"

namespace tessmoor::script {

namespace {

// Dispatch ids that SignMember switches on; any other id gives KMR_NOT_SUPPORTED.
enum : DISPID { kSign = 22, kVerify = 23, kSignDigest = 29, kVerifyDigest = 30 };

// Converts the text through CStringConvert's ANSI conversion. A null or empty BSTR gives an empty
// vector, which Sign and Verify then hand to the handler's Init as the signer identity.
std::vector<uint8_t> AnsiBytes(BSTR text) {
  std::vector<uint8_t> bytes;
  if (!IsEmpty(text)) CStringConvert::StringToBinaryInANSI(View(text), bytes);
  return bytes;
}

// A signature to verify, put into a holder that tells its key algorithm
// and form.
KeyManagerResult LoadSignature(const char* tag, const std::vector<uint8_t>& signature, CSignedData& holder,
                               uint32_t& keyAlg, uint32_t& format) {
  // The order matters: the key algorithm and the signature form are read only after SetSignature
  // has taken the bytes. The first failing step's code is logged and returned, and keyAlg and
  // format may then be left unset.
  KeyManagerResult r = holder.SetSignature(signature.data(), static_cast<uint32_t>(signature.size()));
  if (r != KMR_SUCCESS) return Logged(tag, "SetSignature() failed! ulRes=0x%x", r);
  r = holder.GetAlgId(&keyAlg);
  if (r != KMR_SUCCESS) return Logged(tag, "GetAlgId() failed! ulRes=0x%x", r);
  r = holder.GetSignType(&format);
  if (r != KMR_SUCCESS) return Logged(tag, "GetSignType() failed! ulRes=0x%x", r);
  return KMR_SUCCESS;
}

/* Hands a new signature to the page's signed-data object through its
 * SetObj, as the page's own script would call it, under a handle of this
 * page session. A refused handle is withdrawn, which frees the signature. */
KeyManagerResult HandOver(const DeviceCall& call, IDispatch* signedData, std::unique_ptr<CSignedData> signature) {
  const uint32_t handle = IssueSignedDataHandle(call.session, std::move(signature));
  velk::Variant argument = velk::Variant::UInt32(handle);
  velk::Variant ignored;
  // SetObj receives the handle wrapped in a UInt32 variant; only its result code is used.
  const KeyManagerResult r = AskObject(signedData, u"SetObj", argument.get(), ignored);
  if (r != KMR_SUCCESS) TakeSignedDataHandle(call.session, handle);
  return r;
}

// The digest algorithm of the container's signing certificate.
KeyManagerResult CertificateDigest(const char* tag, DeviceSession& session, uint32_t keyAlg, uint32_t& digest) {
  CX509Certificate* exported = nullptr;
  // The exported certificate goes straight into a unique_ptr, so it is released on every return
  // below, even when the export fails but still hands back an object.
  KeyManagerResult r = session->ExportCert(keyAlg, 1, &exported);
  const std::unique_ptr<CX509Certificate> cert(exported);
  if (r != KMR_SUCCESS) return Logged(tag, "ExportCert() failed! ulRes=0x%x", r);
  // A successful export that yields no object is reported as KMR_CERTIFICATE_NOT_FOUND rather than
  // success.
  if (!cert) return Logged(tag, "No signing certificate! ulRes=0x%x", KMR_CERTIFICATE_NOT_FOUND);
  r = cert->get_DigestAlg(&digest);
  if (r != KMR_SUCCESS) return Logged(tag, "get_DigestAlg() failed! ulRes=0x%x", r);
  return KMR_SUCCESS;
}

// Feeds a stream to a handler in blocks; the block that reaches the
// stream's size is the last one.
KeyManagerResult FeedStream(IStream* stream, CCryptoMsg& handler) {
  // Each block ReadBlocks reads goes to handler.Update with ReadBlocks' own last-block flag, and
  // the result is whatever ReadBlocks returns.
  uint32_t size = 0;
  return ReadBlocks(stream, size,
                    [&](std::span<const uint8_t> block, bool last) { return handler.Update(block, last); });
}

// Steps run in a fixed order: check the target object, open a signing session, take the
// certificate's digest algorithm, log in, build the handler, feed the data, then call Final twice
// and hand the signature to the page. The LoginEnd guard covers every return once the session is
// open.
KeyManagerResult Sign(DeviceCall& call, ULONG type, const VARIANT& data, ULONG encoding, BSTR desc, ULONG signType,
                      ULONG signFlags, IDispatch* signedData) {
  static constexpr const char* kTag = "CVELKDevice::Sign";
  KM_TRACE_BEGIN(kTag);
  if (signedData == nullptr) return Logged(kTag, "pISingedData is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  const BSTR* text = TextOf(data);
  bool isObject = false;
  // StreamOf sets isObject when the variant holds an object; the stream itself may still be null,
  // and that case is rejected further down.
  velk::ComPtr<IStream> stream = StreamOf(data, isObject);
  if (isObject && (signFlags & VELK_SIGNATTACH_MSG) != 0) {
    // Stream data is always signed detached.
    signFlags &= ~static_cast<ULONG>(VELK_SIGNATTACH_MSG);
    KM_TRACE(kTag, "VELK_SIGNATTACH_MSG is unuseful in this case!");
  }
  DeviceSession session(*call.device, type);
  KeyManagerResult r = session.Open(KEY_USAGE_SIGN);
  if (r != KMR_SUCCESS) return Logged(kTag, "OpenSession() failed! ulRes=0x%x", r);
  const LoginEnd loginEnd(call);

  uint32_t digest = 0;
  r = CertificateDigest(kTag, session, type, digest);
  if (r != KMR_SUCCESS) return r;
  // Joins the certificate's digest id with the key-family bits, so an SM2 token gives digest |
  // ALG_KEY_SM2. Any type other than KEY_ALG_SM2 is treated as RSA.
  const uint32_t alg = digest | (type == KEY_ALG_SM2 ? ALG_KEY_SM2 : ALG_KEY_RSA);

  // Login comes after the digest lookup; LoginForSm2 receives the key type and decides for itself
  // whether it has anything to do.
  r = LoginForSm2(call, type, kTag);
  if (r != KMR_SUCCESS) return r;
  const std::vector<uint8_t> identity = AnsiBytes(desc);

  // signType is OR'd with MSG_SIGN to pick the message form. The handler is owned by the session
  // and reached through handler().
  r = session.MakeHandler(signType | MSG_SIGN, signFlags, nullptr);
  if (r != KMR_SUCCESS) return Logged(kTag, "CreateMsgHandler() failed! ulRes=0x%x", r);
  CCryptoMsg& handler = session.handler();

  if (text != nullptr) {
    // Encodings above 3 are rejected only for text input; stream input never looks at encoding.
    if (encoding > 3) return Logged(kTag, "ulEncodingType is wrong! ulRes=0x%x", KMR_BAD_ARGUMENT);
    std::vector<uint8_t> bytes;
    // An empty text signs zero bytes: Init is told a length of 0 and Update receives an empty span
    // marked last.
    if (SysStringLen(*text) > 0) {
      r = TextBytes(View(*text), encoding, bytes);
      if (r != KMR_SUCCESS) return Logged(kTag, "Text conversion failed! ulRes=0x%x", r);
    }
    // Text input declares its full length at Init, while stream input below declares 0.
    r = handler.Init(alg, identity, static_cast<uint32_t>(bytes.size()), nullptr);
    if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Init() failed! ulRes=0x%x", r);
    r = handler.Update(bytes, true);
  } else if (isObject) {
    if (!stream) return Logged(kTag, "File stream is NULL! ulRes=0x%x", KMR_INVALID_DATA);
    r = handler.Init(alg, identity, 0, nullptr);
    if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Init() failed! ulRes=0x%x", r);
    r = FeedStream(stream.get(), handler);
  } else {
    return Logged(kTag, "Input data type is wrong! ulRes=0x%x", KMR_INVALID_DATA);
  }
  // Covers an Update failure from either the text branch or the stream branch.
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Update() failed! ulRes=0x%x", r);

  uint32_t length = 0;
  // The first Final passes no output buffer and only asks for the length. The second fills the
  // buffer and may report a shorter length, hence the resize.
  r = handler.Final({}, nullptr, &length);
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Final() failed! ulRes=0x%x", r);
  // No signature is no success: the page would be left with nothing.
  if (length == 0) return Logged(kTag, "The signature is empty! ulRes=0x%x", KMR_FAILED);
  std::vector<uint8_t> signature(length);
  r = handler.Final({}, signature.data(), &length);
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Final() failed! ulRes=0x%x", r);
  signature.resize(length);

  // The raw signature is wrapped in a CSignedData before handing over; a signature that
  // SetSignature rejects never reaches the page.
  auto holder = std::make_unique<CSignedData>();
  r = holder->SetSignature(signature.data(), static_cast<uint32_t>(signature.size()));
  if (r != KMR_SUCCESS) return Logged(kTag, "SetSignature() failed! ulRes=0x%x", r);
  r = HandOver(call, signedData, std::move(holder));
  if (r != KMR_SUCCESS) return Logged(kTag, "pISingedData->SetObj() failed! ulRes=0x%x", r);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The Base64 digest is signed by the session itself, with no message handler. A digestAlg of 0
// means the signing certificate's digest algorithm is used.
KeyManagerResult SignDigest(DeviceCall& call, ULONG alg, BSTR digestText, ULONG digestAlg, ULONG signType,
                            ULONG signFlags, IDispatch* signedData) {
  static constexpr const char* kTag = "CVELKDevice::SignDigest";
  KM_TRACE_BEGIN(kTag);
  if (IsEmpty(digestText)) return Logged(kTag, "bstrDigest is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  if (signedData == nullptr) return Logged(kTag, "pISingedData is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  std::vector<uint8_t> digest;
  KeyManagerResult r = CStringConvert::Base64StringToBinary(View(digestText), digest);
  if (r != KMR_SUCCESS) return Logged(kTag, "Base64StringToBinary() failed! ulRes=0x%x", r);

  DeviceSession session(*call.device, alg);
  r = session.Open(KEY_USAGE_SIGN);
  if (r != KMR_SUCCESS) return Logged(kTag, "OpenSession() failed! ulRes=0x%x", r);
  const LoginEnd loginEnd(call);
  // An RSA digest is signed on the PKCS#11 side, which needs its own login.
  r = EnsureLogin(call, nullptr, alg == KEY_ALG_RSA);
  if (r != KMR_SUCCESS) return Logged(kTag, "_LoginToDevice() failed! ulRes=0x%x", r);

  // The certificate is consulted only when the caller left digestAlg at 0.
  if (digestAlg == 0) {
    uint32_t certDigest = 0;
    r = CertificateDigest(kTag, session, alg, certDigest);
    if (r != KMR_SUCCESS) return r;
    digestAlg = certDigest;
  }
  CSignedData* made = nullptr;
  r = session->SignDigest(alg, digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, signType, signFlags,
                          &made);
  // Ownership of the session's signature is taken before the result is checked, so it is freed on
  // every failure path.
  std::unique_ptr<CSignedData> holder(made);
  if (r != KMR_SUCCESS) return Logged(kTag, "SignDigest() failed! ulRes=0x%x", r);
  // A success that yields no signature is still reported as KMR_FAILED.
  if (!holder) return Logged(kTag, "SignDigest() gave no signature! ulRes=0x%x", KMR_FAILED);
  r = HandOver(call, signedData, std::move(holder));
  if (r != KMR_SUCCESS) return Logged(kTag, "pISingedData->SetObj() failed! ulRes=0x%x", r);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// A completed check returns KMR_SUCCESS with passed set to true or false from Final's verdict. Any
// failure before that returns an error and leaves passed untouched.
KeyManagerResult Verify(DeviceCall& call, const VARIANT& data, ULONG encoding, BSTR signatureText, BSTR desc,
                        IDispatch* certificate, VARIANT_BOOL* passed) {
  static constexpr const char* kTag = "CVELKDevice::Verify";
  KM_TRACE_BEGIN(kTag);
  if (certificate == nullptr || passed == nullptr) {
    return Logged(kTag, "pIVELKCertificate is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  }
  // The page's certificate object is resolved to its native certificate through this page session;
  // a null result is treated as a bad argument.
  const CertificatePtr cert = BoundCertificate(certificate, call.session);
  if (!cert) return Logged(kTag, "GetCertObj() gave no certificate! ulRes=0x%x", KMR_BAD_ARGUMENT);
  std::vector<uint8_t> signature;
  KeyManagerResult r = CStringConvert::Base64StringToBinary(View(signatureText), signature);
  if (r != KMR_SUCCESS) return Logged(kTag, "Base64StringToBinary() failed! ulRes=0x%x", r);

  CSignedData holder;
  uint32_t keyAlg = 0;
  uint32_t format = 0;
  uint32_t digest = 0;
  r = LoadSignature(kTag, signature, holder, keyAlg, format);
  if (r != KMR_SUCCESS) return r;
  r = holder.GetDigestAlg(&digest);
  if (r != KMR_SUCCESS) return Logged(kTag, "GetDigestAlg() failed! ulRes=0x%x", r);
  std::vector<uint8_t> carried;
  // Reads the content carried inside the signature; a failure to read it counts as no content
  // rather than as an error.
  r = FetchBytes([&](uint8_t* b, uint32_t* n) { return holder.GetOrgData(b, n); }, carried);
  if (r != KMR_SUCCESS) carried.clear();
  if (!carried.empty()) KM_TRACE(kTag, "Has plain text! length=0x%x", static_cast<uint32_t>(carried.size()));
  // The digest algorithm recorded in the signature takes precedence; only a 0 there falls back to
  // the verifying certificate's.
  if (digest == 0) {
    r = cert->get_DigestAlg(&digest);
    if (r != KMR_SUCCESS) return Logged(kTag, "get_DigestAlg() failed! ulRes=0x%x", r);
  }
  // Only RSA and SM2 are accepted, and this is checked before any session is opened.
  if (keyAlg != KEY_ALG_RSA && keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "ulAsymmAlg is wrong! ulAsymmAlg=0x%x", keyAlg);
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t alg = digest | keyAlg;
  const BSTR* text = TextOf(data);
  bool isObject = false;
  velk::ComPtr<IStream> stream = StreamOf(data, isObject);
  // Input checks run before the session opens, so bad input never touches the token.
  if (text != nullptr && encoding > 3) return Logged(kTag, "ulEncodingType is wrong! ulRes=0x%x", KMR_BAD_ARGUMENT);
  if (isObject && !stream) return Logged(kTag, "File stream is NULL! ulRes=0x%x", KMR_INVALID_DATA);

  DeviceSession session(*call.device, keyAlg);
  r = session.Open(KEY_USAGE_SIGN);
  if (r != KMR_SUCCESS) return Logged(kTag, "OpenSession() failed! ulRes=0x%x", r);

  /* An RSA PKCS#7 signature that carries its content is verified as the
   * message alone (the page's data plays no part); a detached one takes
   * the data through Update and the message at Final. */
  const bool rsaAttached = keyAlg == KEY_ALG_RSA && format == SIGNATURE_P7 && !carried.empty();
  r = session.MakeHandler(format | MSG_VERIFY, rsaAttached ? VERIFY_ATTACHED_P7 : 0, cert.get());
  if (r != KMR_SUCCESS) return Logged(kTag, "CreateMsgHandler() failed! ulRes=0x%x", r);
  CCryptoMsg& handler = session.handler();
  r = handler.Init(alg, AnsiBytes(desc), 0, nullptr);
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Init() failed! ulRes=0x%x", r);

  // Data is taken from one source, in this order: the attached RSA message, a non-empty text, a
  // stream, then content carried in the signature. If none applies, nothing is fed, and r keeps
  // Init's success.
  if (rsaAttached) {
    r = handler.Update(signature, true);
  } else if (text != nullptr && SysStringLen(*text) > 0) {
    std::vector<uint8_t> bytes;
    r = TextBytes(View(*text), encoding, bytes);
    if (r == KMR_SUCCESS) r = handler.Update(bytes, true);
  } else if (stream) {
    r = FeedStream(stream.get(), handler);
  } else if (!carried.empty()) {
    KM_TRACE(kTag, "Plain text is in signature!");
    r = handler.Update(carried, true);
  }
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Update() failed! ulRes=0x%x", r);

  // Final receives the signature and writes a verdict buffer; any non-zero value among its first
  // four bytes counts as a pass.
  uint8_t verdict[kVerdictLength] = {};
  uint32_t length = kVerdictLength;
  r = handler.Final(signature, verdict, &length);
  if (r != KMR_SUCCESS) return Logged(kTag, "pCryptoMsg->Final() failed! ulRes=0x%x", r);
  *passed = (verdict[0] | verdict[1] | verdict[2] | verdict[3]) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Unlike Verify, a failed check surfaces as an error from the session's VerifyDigest, so passed is
// only ever set to true, and only when that call succeeds.
KeyManagerResult VerifyDigest(DeviceCall& call, BSTR digestText, ULONG digestAlg, BSTR signatureText,
                              IDispatch* certificate, VARIANT_BOOL* passed) {
  static constexpr const char* kTag = "CVELKDevice::VerifyDigest";
  KM_TRACE_BEGIN(kTag);
  if (IsEmpty(digestText)) return Logged(kTag, "bstrDigest is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  if (IsEmpty(signatureText)) return Logged(kTag, "bstrSignature is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  if (passed == nullptr) return Logged(kTag, "bPassed is NULL! ulRes=0x%x", KMR_BAD_ARGUMENT);
  std::vector<uint8_t> digest;
  std::vector<uint8_t> signature;
  KeyManagerResult r = CStringConvert::Base64StringToBinary(View(digestText), digest);
  if (r != KMR_SUCCESS) return Logged(kTag, "Base64StringToBinary() failed! ulRes=0x%x", r);
  r = CStringConvert::Base64StringToBinary(View(signatureText), signature);
  if (r != KMR_SUCCESS) return Logged(kTag, "Base64StringToBinary() failed! ulRes=0x%x", r);

  CSignedData holder;
  uint32_t keyAlg = 0;
  uint32_t format = 0;
  r = LoadSignature(kTag, signature, holder, keyAlg, format);
  if (r != KMR_SUCCESS) return r;

  // A certificate passed by the page is used as is; otherwise the DER certificate embedded in the
  // signature is parsed into a new object.
  CertificatePtr cert;
  if (certificate != nullptr) {
    KM_TRACE(kTag, "Using the inputing certificate!");
    cert = BoundCertificate(certificate, call.session);
    if (!cert) return Logged(kTag, "GetCertObj() gave no certificate! ulRes=0x%x", KMR_BAD_ARGUMENT);
  } else {
    KM_TRACE(kTag, "Try to get the certificate from signature!");
    std::vector<uint8_t> der;
    r = FetchBytes([&](uint8_t* b, uint32_t* n) { return holder.GetCertificate(b, n); }, der);
    if (r != KMR_SUCCESS) return Logged(kTag, "GetCertificate() failed! ulRes=0x%x", r);
    if (der.empty()) return Logged(kTag, "Signature has no certificate! ulRes=0x%x", KMR_BAD_ARGUMENT);
    cert = std::make_shared<CX509Certificate>();
    r = cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (r != KMR_SUCCESS) return Logged(kTag, "FromBuffer() failed! ulRes=0x%x", r);
  }
  // The digest algorithm is chosen in this order: the caller's non-zero value, then the one
  // recorded in the signature, then the certificate's. A failed read from the signature simply
  // falls through.
  if (digestAlg == 0) {
    uint32_t carried = 0;
    if (holder.GetDigestAlg(&carried) == KMR_SUCCESS) digestAlg = carried;
  }
  if (digestAlg == 0) {
    uint32_t certDigest = 0;
    r = cert->get_DigestAlg(&certDigest);
    if (r != KMR_SUCCESS) return Logged(kTag, "get_DigestAlg() failed! ulRes=0x%x", r);
    digestAlg = certDigest;
  }

  // The session opens only after all parsing has succeeded.
  DeviceSession session(*call.device, keyAlg);
  r = session.Open(KEY_USAGE_SIGN);
  if (r != KMR_SUCCESS) return Logged(kTag, "OpenSession() failed! ulRes=0x%x", r);
  r = session->VerifyDigest(keyAlg, digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, signature.data(),
                            static_cast<uint32_t>(signature.size()), format, cert.get());
  if (r != KMR_SUCCESS) return Logged(kTag, "VerifyDigest() failed! ulRes=0x%x", r);
  *passed = VARIANT_TRUE;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace

// These wrappers turn the KeyManagerResult into an HRESULT through Hr; DeviceValidation's
// self-test calls them as well.
HRESULT DeviceSign(DeviceCall& call, ULONG type, const VARIANT& data, ULONG encoding, BSTR desc, ULONG signType,
                   ULONG signFlags, IDispatch* signedData) {
  return Hr(Sign(call, type, data, encoding, desc, signType, signFlags, signedData));
}

HRESULT DeviceVerify(DeviceCall& call, const VARIANT& data, ULONG encoding, BSTR signature, BSTR desc,
                     IDispatch* certificate, VARIANT_BOOL* passed) {
  return Hr(Verify(call, data, encoding, signature, desc, certificate, passed));
}

// Each frame position follows the member's parameter order; for example, Sign reads the key type
// at 0, the data at 1 and the target object at 6.
HRESULT SignMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& f) {
  switch (member.dispid) {
    case kSign:
      return DeviceSign(call, f.UInt32(0), f.Value(1), f.UInt32(2), f.String(3), f.UInt32(4), f.UInt32(5),
                        f.Object(6));
    case kVerify:
      return DeviceVerify(call, f.Value(0), f.UInt32(1), f.String(2), f.String(3), f.Object(4),
                          f.Slot<VARIANT_BOOL>(5));
    case kSignDigest:
      return Hr(SignDigest(call, f.UInt32(0), f.String(1), f.UInt32(2), f.UInt32(3), f.UInt32(4), f.Object(5)));
    case kVerifyDigest:
      return Hr(VerifyDigest(call, f.String(0), f.UInt32(1), f.String(2), f.Object(3), f.Slot<VARIANT_BOOL>(4)));
    default:
      return Hr(KMR_NOT_SUPPORTED);
  }
}

}  // namespace tessmoor::script
