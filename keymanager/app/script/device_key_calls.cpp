// Key pairs, certificate requests, imports and authorisation requests:
// GenCertRequest (10), the imports (11 to 16, 19), get_Certificate (18),
// GenAuthReqCode (24).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/script/auth_code.h"
#include "app/script/certificate_ref.h"
#include "app/script/certificate_calls.h"
#include "app/script/device_call.h"
#include "app/script/script_data.h"
#include "app/script/personal_store.h"
#include "app/script/pin_prompt.h"
#include "blob_bytes.h"
#include "foundation/support/code_page.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"
#include "velk/automation/variant.h"

namespace tessmoor::script {

namespace {

// Authorisation type shared by both sides of an import: GenCertRequest asks GenAuthReqCode for a
// code of this type, and CheckCode accepts only answers of this type.
constexpr uint32_t kImportAuthType = 4;
// Room, in characters, that get_Container may fill; the buffer in ImportUpgradedCertsAndKeyPair is
// one longer, so a terminating zero always fits.
constexpr size_t kMaxContainerChars = 256;

// Ownership of the new BSTR passes to the caller through release(); the slot is simply
// overwritten.
void PutText(BSTR* slot, std::u16string_view text) { *slot = velk::Bstr::FromUtf16(text).release(); }

// Base64 text to bytes; the conversion's failure as it comes.
KeyManagerResult Decode(const char* tag, const char* what, BSTR text, std::vector<uint8_t>& out) {
  const KeyManagerResult res = CStringConvert::Base64StringToBinary(View(text), out);
  // The conversion's own code is returned unchanged, so the caller's HRESULT carries it.
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(tag, "Base64StringToBinary() of %s failed! ulRes=0x%x", what, res);
  return res;
}

// An empty required text: logged with its name.
bool Missing(const char* tag, BSTR text, const char* name) {
  // Returning true on an empty text lets callers chain checks with ||, so only the first missing
  // argument is logged and the rest are not looked at.
  if (!IsEmpty(text)) return false;
  KM_TRACE_ERROR(tag, "%s is NULL!", name);
  return true;
}

// One object per scripting call, holding references to the call and its device; `*call.device`
// must be valid at construction and outlive the object.
class KeyCalls {
 public:
  explicit KeyCalls(DeviceCall& call) : call_(call), device_(*call.device) {}

  // The device is asked twice, once for the length and once to fill a buffer of that length; the
  // result is the Base64 request, a '|', and an authorisation request code of type
  // kImportAuthType.
  HRESULT GenCertRequest(ULONG type, bool generate, ULONG bits, BSTR subjectText, BSTR* out) {
    static constexpr const char* kTag = "CVELKDevice::GenCertRequest";
    KM_TRACE_BEGIN(kTag);
    const std::string subject = Ansi(subjectText);
    // An empty subject and a null output slot are both refused with KMR_BAD_ARGUMENT, though the
    // log names only the subject.
    if (subject.empty() || out == nullptr) {
      KM_TRACE_ERROR(kTag, "lpcsSubName is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    if (type == KEY_ALG_SM2) {
      // An SM2 request always asks for the PIN, logged in or not.
      uint32_t left = 0;
      // Any login failure ends the request before the device is touched; `left` receives the retry
      // count that is logged.
      if (const KeyManagerResult res = LoginToDevice(call_.prompter.get(), &device_, call_.session, 1, &left, false);
          res != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "Login to device() failed! hr=0x%x, ulRetryTimes=0x%x", res, left);
        return Hr(res);
      }
    }
    // The empty containers of the key type's side go first; what comes of
    // it does not matter to the request.
    device_.DeleteContainer(type == KEY_ALG_RSA ? SDK_TYPE_PKCS11 : SDK_TYPE_SKF, "", 1);
    // The device takes the choice as an int flag, 1 or 0.
    const int newKeyPair = generate ? 1 : 0;
    uint32_t length = 0;
    // With a null buffer this call only reports the length; a success with length 0 is turned into
    // KMR_FAILED so that an empty request is never returned.
    KeyManagerResult res = device_.GenCertRequest(newKeyPair, type, bits, subject.c_str(), nullptr, &length);
    if (res != KMR_SUCCESS || length == 0) {
      KM_TRACE_ERROR(kTag, "GenCertRequest() failed! ulRes=0x%x, ulLen=0x%x", res, length);
      return Hr(res != KMR_SUCCESS ? res : KMR_FAILED);
    }
    std::vector<uint8_t> request(length);
    res = device_.GenCertRequest(newKeyPair, type, bits, subject.c_str(), request.data(), &length);
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GenCertRequest() failed! ulRes=0x%x", res);
      return Hr(res);
    }
    // The second call may report fewer bytes than the first; the buffer is cut to that count and
    // is never grown.
    request.resize(std::min<size_t>(length, request.size()));
    std::u16string text;
    // Whatever the converter returned, this failure is reported as KMR_CONVERSION_FAILED.
    if (CStringConvert::BinaryToBase64String(request, text) != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "BinaryToBase64String() failed!");
      return Hr(KMR_CONVERSION_FAILED);
    }
    // The import request goes as a page would ask for it.
    velk::Bstr auth;
    // The generation on the device has already run at this point; if the code cannot be made, its
    // HRESULT is returned and no request text is given out.
    if (const HRESULT hr = GenAuthReqCode(kImportAuthType, auth.put()); hr != S_OK) {
      KM_TRACE_ERROR(kTag, "GenAuthReqCode() failed! hr=0x%x", static_cast<uint32_t>(hr));
      return hr;
    }
    // For example, request bytes encoding to "MIIB..." and a code text "XYZ" give "MIIB...|XYZ".
    PutText(out, text + u"|" + std::u16string(auth.view()));
    KM_TRACE_END(kTag);
    return S_OK;
  }

  HRESULT GenAuthReqCode(ULONG type, BSTR* out) {
    static constexpr const char* kTag = "CVELKDevice::GenAuthReqCode";
    KM_TRACE_BEGIN(kTag);
    if (out == nullptr) {
      KM_TRACE_ERROR(kTag, "pVal is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::u16string text;
    // MakeAuthRequest builds the text for this page session; its failure is returned as an HRESULT
    // without a log here.
    const KeyManagerResult res = MakeAuthRequest(device_, call_.session, type, text);
    if (res != KMR_SUCCESS) return Hr(res);
    PutText(out, text);
    KM_TRACE_END(kTag);
    return S_OK;
  }

  // The order is: all four texts present, authorisation code checked, texts decoded, SM2 login,
  // store cleanup, import. A bad code or bad Base64 stops the call before the device or the
  // personal store is changed.
  HRESULT ImportDualCertAndKeyPair(ULONG type, BSTR signText, BSTR exchText, BSTR keyPairText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportDualCertAndKeyPair";
    KM_TRACE_BEGIN(kTag);
    if (Missing(kTag, signText, "bstrSignCert") || Missing(kTag, exchText, "bstrExchCert") ||
        Missing(kTag, keyPairText, "bstrKeyPair") || Missing(kTag, authCode, "bstrAuthCode")) {
      return Hr(KMR_BAD_ARGUMENT);
    }
    AuthAnswer answer;
    if (const KeyManagerResult res = CheckCode(authCode, answer); res != KMR_SUCCESS) return Hr(res);
    std::vector<uint8_t> keyPair, sign, exch;
    if (const KeyManagerResult res = Decode(kTag, "bstrKeyPair", keyPairText, keyPair); res != KMR_SUCCESS) {
      return Hr(res);
    }
    if (const KeyManagerResult res = Decode(kTag, "bstrSignCert", signText, sign); res != KMR_SUCCESS) return Hr(res);
    if (const KeyManagerResult res = Decode(kTag, "bstrExchCert", exchText, exch); res != KMR_SUCCESS) return Hr(res);
    if (const KeyManagerResult res = Sm2Login(kTag, type); res != KMR_SUCCESS) return Hr(res);
    // The personal store is cleared only once every check has passed.
    UnregistAllCert();
    const KeyManagerResult res = device_.ImportDualCertAndKeyPair(
        type, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(), static_cast<uint32_t>(exch.size()),
        keyPair.data(), static_cast<uint32_t>(keyPair.size()), answer.soPin.data());
    // The decoded key pair is zeroed whatever the import returned; the certificates are not.
    std::fill(keyPair.begin(), keyPair.end(), 0);
    return Ended(kTag, "ImportDualCertAndKeyPair()", res);
  }

  // Same order as ImportDualCertAndKeyPair without a key pair; the code is checked although
  // nothing from the answer reaches the device.
  HRESULT ImportDualCert(ULONG type, BSTR signText, BSTR exchText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportDualCert";
    KM_TRACE_BEGIN(kTag);
    if (Missing(kTag, signText, "bstrSignCert") || Missing(kTag, exchText, "bstrExchCert") ||
        Missing(kTag, authCode, "bstrAuthCode")) {
      return Hr(KMR_BAD_ARGUMENT);
    }
    AuthAnswer answer;
    if (const KeyManagerResult res = CheckCode(authCode, answer); res != KMR_SUCCESS) return Hr(res);
    std::vector<uint8_t> sign, exch;
    if (const KeyManagerResult res = Decode(kTag, "bstrSignCert", signText, sign); res != KMR_SUCCESS) return Hr(res);
    if (const KeyManagerResult res = Decode(kTag, "bstrExchCert", exchText, exch); res != KMR_SUCCESS) return Hr(res);
    if (const KeyManagerResult res = Sm2Login(kTag, type); res != KMR_SUCCESS) return Hr(res);
    UnregistAllCert();
    return Ended(kTag, "ImportDualCert()",
                 device_.ImportDualCert(type, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                        static_cast<uint32_t>(exch.size())));
  }

  // No authorisation code is asked for here; for SM2 the only gate is the login.
  HRESULT ImportCert(ULONG type, bool isSign, BSTR certText) {
    static constexpr const char* kTag = "CVELKDevice::ImportCert";
    KM_TRACE_BEGIN(kTag);
    if (Missing(kTag, certText, "bstrCert")) return Hr(KMR_BAD_ARGUMENT);
    std::vector<uint8_t> der;
    if (const KeyManagerResult res = Decode(kTag, "bstrCert", certText, der); res != KMR_SUCCESS) return Hr(res);
    if (const KeyManagerResult res = Sm2Login(kTag, type); res != KMR_SUCCESS) return Hr(res);
    UnregistAllCert();
    return Ended(kTag, "ImportCert()",
                 device_.ImportCert(type, isSign ? 1 : 0, der.data(), static_cast<uint32_t>(der.size())));
  }

  // The type and the usage do not matter: a PKCS#12 file carries its own.
  HRESULT ImportPfxCert(BSTR pfxText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportPfxCert";
    KM_TRACE_BEGIN(kTag);
    if (Missing(kTag, pfxText, "bstrCert") || Missing(kTag, authCode, "bstrAuthCode")) return Hr(KMR_BAD_ARGUMENT);
    AuthAnswer answer;
    if (const KeyManagerResult res = CheckCode(authCode, answer); res != KMR_SUCCESS) return Hr(res);
    std::vector<uint8_t> pfx;
    if (const KeyManagerResult res = Decode(kTag, "bstrCert", pfxText, pfx); res != KMR_SUCCESS) return Hr(res);
    // The SO PIN comes from the checked answer. Unlike the other imports, there is no SM2 login
    // and no personal store cleanup before this call.
    const KeyManagerResult res =
        device_.ImportPfx12(pfx.data(), static_cast<uint32_t>(pfx.size()), answer.soPin.data());
    // The decoded PKCS#12 bytes are zeroed whatever the import returned.
    std::fill(pfx.begin(), pfx.end(), 0);
    return Ended(kTag, "ImportPfx12()", res);
  }

  HRESULT ImportKeyPair(ULONG type, BSTR keyPairText, ULONG symmAlg, BSTR symmCipherText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportKeyPair";
    KM_TRACE_BEGIN(kTag);
    if (Missing(kTag, keyPairText, "bstrEncyptedKeyPair") || Missing(kTag, authCode, "bstrAuthCode")) {
      return Hr(KMR_BAD_ARGUMENT);
    }
    AuthAnswer answer;
    if (const KeyManagerResult res = CheckCode(authCode, answer); res != KMR_SUCCESS) return Hr(res);
    std::vector<uint8_t> keyPair;
    // Decoded inline rather than through Decode, so the log gives the text's length in characters
    // instead of the field name.
    if (const KeyManagerResult res = CStringConvert::Base64StringToBinary(View(keyPairText), keyPair);
        res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "BinaryToBase64() failed! Len=0x%x", SysStringLen(keyPairText));
      return Hr(res);
    }
    std::vector<uint8_t> symmCipher;
    // The wrapped key is optional; when it is absent, symmCipher stays empty and the RSA blob
    // carries c = 0.
    if (!IsEmpty(symmCipherText)) {
      if (const KeyManagerResult res = Decode(kTag, "bstrSymmKeyCipher", symmCipherText, symmCipher);
          res != KMR_SUCCESS) {
        return Hr(res);
      }
    }
    std::vector<uint8_t> blob;
    // Worked size: a 16-byte wrapped key and a 100-byte key pair give 4 + 4 + 16 + 4 + 100 = 128
    // bytes, matching the reservation of 12 + 16 + 100.
    if (type == KEY_ALG_RSA) {
      // u32 symmetric algorithm, u32 c, c bytes of the wrapped key,
      // u32 k, k bytes of the enveloped key pair.
      blob.reserve(12 + symmCipher.size() + keyPair.size());
      velk::capi::WriteLe32(blob, symmAlg);
      velk::capi::WriteLe32(blob, static_cast<uint32_t>(symmCipher.size()));
      blob.insert(blob.end(), symmCipher.begin(), symmCipher.end());
      velk::capi::WriteLe32(blob, static_cast<uint32_t>(keyPair.size()));
      blob.insert(blob.end(), keyPair.begin(), keyPair.end());
    } else {
      // For other types the decoded key pair goes as it is, and symmAlg and the wrapped key are
      // not used.
      blob = keyPair;
    }
    // The login comes after the blob is built. No store cleanup is done before this import.
    if (const KeyManagerResult res = Sm2Login(kTag, type); res != KMR_SUCCESS) return Hr(res);
    const KeyManagerResult res = device_.ImportKeyPair(type, blob.data(), static_cast<uint32_t>(blob.size()));
    // Both copies of the key material are zeroed whatever the import returned.
    std::fill(blob.begin(), blob.end(), 0);
    std::fill(keyPair.begin(), keyPair.end(), 0);
    return Ended(kTag, "ImportKeyPair()", res);
  }

  // The device decrypts the cipher, the plaintext is split into three Base64 fields, and the work
  // is handed to ImportDualCertAndKeyPair as an RSA import, which checks the authorisation code.
  HRESULT ImportEncryptedLRA(BSTR cipherText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportEncryptedLRA";
    KM_TRACE_BEGIN(kTag);
    if (IsEmpty(cipherText)) {
      KM_TRACE_ERROR(kTag, "bstrLraCipher is NULL or length is 0!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    if (IsEmpty(authCode)) {
      KM_TRACE_ERROR(kTag, "bstrAuthCode is NULL or length is 0!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::vector<uint8_t> cipher;
    if (const KeyManagerResult res = Decode(kTag, "bstrLraCipher", cipherText, cipher); res != KMR_SUCCESS) {
      return Hr(res);
    }
    // The plaintext buffer is sized like the cipher; the device reports the bytes it actually
    // wrote through `length`.
    std::vector<uint8_t> plain(cipher.size());
    uint32_t length = static_cast<uint32_t>(plain.size());
    if (const KeyManagerResult res =
            device_.DecryptLra(cipher.data(), static_cast<uint32_t>(cipher.size()), plain.data(), &length);
        res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "DecryptLra() failed! ulRes=0x%x", res);
      return Hr(res);
    }
    plain.resize(std::min<size_t>(length, plain.size()));
    std::u16string text;
    const KeyManagerResult converted = CStringConvert::BinaryToStringInUTF8(plain, text);
    // The raw plaintext is zeroed before the conversion result is looked at, so it is cleared on
    // both paths.
    std::fill(plain.begin(), plain.end(), 0);
    if (converted != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "BinaryToStringInUTF8() failed! ulRes=0x%x", converted);
      return Hr(converted);
    }
    // Signature certificate | exchange certificate | key pair; anything
    // after a third separator is not looked at.
    std::u16string_view rest = text;
    std::vector<std::u16string_view> parts;
    // Trace: "A|B|C|D" gives A, then B, then C (with "D" left over); "A|B" gives A, then B at npos
    // and a break, so 2 parts; "A|B|" gives an empty third part, which ImportDualCertAndKeyPair
    // refuses as missing.
    while (parts.size() < 3) {
      const size_t bar = rest.find(u'|');
      parts.push_back(rest.substr(0, bar));
      if (bar == std::u16string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (parts.size() < 3) {
      KM_TRACE_ERROR(kTag, parts.size() == 1 ? "Lra string is wrong! Only has X.509 sign certificate!"
                                             : "Lra string is wrong! Only has X.509 sign and exch certificate!");
      // The decrypted text is wiped on this error path too.
      std::fill(text.begin(), text.end(), u'\0');
      return Hr(KMR_INVALID_DATA);
    }
    // The parts are views into `text`, so they are copied into BSTRs before `text` is zeroed;
    // zeroing first would pass zeros.
    velk::Bstr sign = velk::Bstr::FromUtf16(parts[0]);
    velk::Bstr exch = velk::Bstr::FromUtf16(parts[1]);
    velk::Bstr keyPair = velk::Bstr::FromUtf16(parts[2]);
    std::fill(text.begin(), text.end(), u'\0');
    // With the type fixed to RSA, Sm2Login does nothing there.
    return ImportDualCertAndKeyPair(KEY_ALG_RSA, sign.get(), exch.get(), keyPair.get(), authCode);
  }

  // Only RSA to SM2 is accepted. The steps run as sign certificate, key pair, exchange
  // certificate, then deletion of the old containers; a failing step returns at once and leaves
  // the earlier steps done.
  HRESULT ImportUpgradedCertsAndKeyPair(ULONG oldAlg, ULONG newAlg, BSTR signText, BSTR exchText, BSTR keyPairText,
                                        ULONG symmAlg, BSTR symmCipherText, BSTR authCode) {
    static constexpr const char* kTag = "CVELKDevice::ImportUpgradedCertsAndKeyPair";
    KM_TRACE_BEGIN(kTag);
    if (oldAlg != KEY_ALG_RSA || newAlg != KEY_ALG_SM2) {
      KM_TRACE_ERROR(kTag, "算法参数错误! ulOldAlg = 0x%x, ulNewAlg = 0x%x", oldAlg, newAlg);
      return Hr(KMR_BAD_ARGUMENT);
    }
    // Each step uses newAlg, so each passes through the SM2 login.
    if (const HRESULT hr = ImportCert(newAlg, true, signText); hr != S_OK) {
      KM_TRACE_ERROR(kTag, "ImportCert() with sign cert failed! hr = 0x%x", static_cast<uint32_t>(hr));
      return hr;
    }
    if (const HRESULT hr = ImportKeyPair(newAlg, keyPairText, symmAlg, symmCipherText, authCode); hr != S_OK) {
      KM_TRACE_ERROR(kTag, "ImportKeyPair() failed! hr = 0x%x", static_cast<uint32_t>(hr));
      return hr;
    }
    if (const HRESULT hr = ImportCert(newAlg, false, exchText); hr != S_OK) {
      KM_TRACE_ERROR(kTag, "ImportCert() with exch cert failed! hr = 0x%x", static_cast<uint32_t>(hr));
      return hr;
    }
    CertificateList list;
    if (const KeyManagerResult res = device_.GetCertificates(1, &list); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetCertCount() failed! ulRes=0x%x", res);
      return Hr(res);
    }
    // The containers of the old algorithm's certificates go from the SKF
    // side, the first failure ending the move. The list is read again
    // afterwards, so that it never shows a certificate whose container is
    // gone.
    bool deleted = false;
    // The fresh list is dropped; the call is made only for its effect on the device's list, and it
    // is skipped when nothing was deleted.
    auto reread = [&] {
      CertificateList fresh;
      if (deleted) device_.GetCertificates(1, &fresh);
    };
    // A null list gives an empty loop, and the call ends with S_OK.
    const std::vector<CertificatePtr> certificates = list ? *list : std::vector<CertificatePtr>();
    for (const CertificatePtr& cert : certificates) {
      uint32_t keyType = 0;
      // Null entries, entries whose key type cannot be read, and entries of any other algorithm
      // are skipped.
      if (!cert || cert->get_KeyType(&keyType) != KMR_SUCCESS || keyType != oldAlg) continue;
      // 257 zero characters with 256 offered leave a final zero; the name is then cut at the first
      // zero. The result of get_Container is not checked.
      std::u16string container(kMaxContainerChars + 1, u'\0');
      uint32_t containerLength = kMaxContainerChars;
      cert->get_Container(container.data(), &containerLength);
      container.resize(std::char_traits<char16_t>::length(container.c_str()));
      // A name that does not convert to the ANSI code page becomes an empty string.
      const std::string name = WideToCodePage(container, CodePage::Ansi).value_or(std::string());
      KM_TRACE(kTag, "Try to delete old alg certificate container: %s ......", name.c_str());
      // The first failure stops the loop; containers already deleted stay deleted.
      if (const KeyManagerResult res = device_.DeleteContainer(SDK_TYPE_SKF, name.c_str(), 0); res != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "DeleteContainer() failed! ulRes=0x%x", res);
        reread();
        return Hr(res);
      }
      deleted = true;
      KM_TRACE(kTag, "The old alg certificate container: %s has been deleted!", name.c_str());
    }
    reread();
    KM_TRACE_END(kTag);
    return S_OK;
  }

  HRESULT GetCertificate(ULONG index, IDispatch* target) {
    static constexpr const char* kTag = "CVELKDevice::get_Certificate";
    KM_TRACE_BEGIN(kTag);
    if (target == nullptr) {
      KM_TRACE_ERROR(kTag, "pICertificate is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    // The token's list as it was last read (read now when it never was, so
    // that a certificate just imported is found without counting first).
    CertificateList list;
    if (const KeyManagerResult res = device_.GetCertificates(0, &list); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetCertObj() failed! ulRes=0x%x", res);
      return Hr(res);
    }
    // For example, with 3 certificates, index 3 is refused with KMR_BAD_ARGUMENT, as is any index
    // when no list came back.
    if (!list || index >= list->size()) {
      KM_TRACE_ERROR(kTag, "ulIndex is wrong! ulIndex=0x%x", index);
      return Hr(KMR_BAD_ARGUMENT);
    }
    const CertificatePtr cert = (*list)[index];
    // An empty slot in the list returns S_OK and leaves the target unbound.
    if (!cert) return S_OK;
    // The reference lives while the certificate object holds it; its index
    // is the device's place in the manager's list.
    const std::shared_ptr<CertificateRef> ref =
        CertificateRef::OfToken(call_.session, cert, ListedDeviceIndex(call_.device), call_.device);
    // The target object is bound to the reference's handle, which keeps the reference alive.
    BindCertificateObject(target, ref->handle(), kTag);
    KM_TRACE_END(kTag);
    return S_OK;
  }

 private:
  // Decodes a type-4 code and checks it against the token.
  KeyManagerResult CheckCode(BSTR authCode, AuthAnswer& answer) {
    // The code is parsed for this session, then the answer must pass the device's check for type
    // kImportAuthType; on success answer.soPin is what the imports hand on.
    const KeyManagerResult res = ParseAuthCode(device_, call_.session, View(authCode), answer);
    if (res != KMR_SUCCESS) return res;
    return CheckAuthAnswer(device_, answer, kImportAuthType);
  }

  // SM2 work needs the user logged in; RSA goes through the provider,
  // which asks for its own PIN.
  KeyManagerResult Sm2Login(const char* tag, ULONG type) {
    // Non-SM2 types return success without any login.
    if (type != KEY_ALG_SM2) return KMR_SUCCESS;
    uint32_t left = 0;
    // EnsureLogin works through the whole call, unlike GenCertRequest, which always asks for the
    // PIN.
    const KeyManagerResult res = EnsureLogin(call_, &left, false);
    if (res != KMR_SUCCESS) KM_TRACE_ERROR(tag, "Login to device() failed! hr=0x%x, ulRetryTimes=0x%x", res, left);
    return res;
  }

  // Takes every certificate of the token out of the user's personal store
  // before the token's certificates change; single failures do not count.
  void UnregistAllCert() {
    uint32_t count = 0;
    // If the count cannot be read, nothing is removed and the caller goes on.
    if (device_.GetCertCount(&count, 0) != KMR_SUCCESS) return;
    for (uint32_t i = 0; i < count; ++i) {
      CertificatePtr cert;
      // Certificates are fetched by index from 0 up to the count; an index that fails or yields
      // null is skipped.
      if (device_.GetCertObj(i, &cert) == KMR_SUCCESS && cert) RemoveFromPersonalStore(*cert);
    }
  }

  // Logs either the failure with its code or the end trace, and turns the result into an HRESULT
  // on both paths.
  HRESULT Ended(const char* tag, const char* what, KeyManagerResult res) {
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "%s failed! ulRes=0x%x", what, res);
    } else {
      KM_TRACE_END(tag);
    }
    return Hr(res);
  }

  // The call gives the session, the prompter and the device pointer used for the certificate
  // reference.
  DeviceCall& call_;
  // The same device as `*call_.device`, bound once at construction.
  CDevice& device_;
};

}  // namespace

// Entry point for get_Certificate from outside the dispid switch; it builds a one-off KeyCalls for
// the call.
HRESULT DeviceGetCertificate(DeviceCall& call, ULONG index, IDispatch* certificate) {
  return KeyCalls(call).GetCertificate(index, certificate);
}

// Maps dispids to methods by argument position. Dispids 17 and 20 to 23, and any others not
// listed, return KMR_NOT_SUPPORTED.
HRESULT KeyMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame) {
  KeyCalls calls(call);
  switch (member.dispid) {
    case 10:
      // The boolean arguments come as variants and are read through AutomationTrue.
      return calls.GenCertRequest(frame.UInt32(0), AutomationTrue(frame.Value(1)), frame.UInt32(2), frame.String(3),
                                  frame.Slot<BSTR>(4));
    case 11:
      return calls.ImportDualCertAndKeyPair(frame.UInt32(0), frame.String(1), frame.String(2), frame.String(3),
                                            frame.String(4));
    case 12:
      return calls.ImportDualCert(frame.UInt32(0), frame.String(1), frame.String(2), frame.String(3));
    case 13:
      return calls.ImportCert(frame.UInt32(0), AutomationTrue(frame.Value(1)), frame.String(2));
    case 14:
      // Positions 0 and 1, the type and the usage, are not read.
      return calls.ImportPfxCert(frame.String(2), frame.String(3));
    case 15:
      return calls.ImportKeyPair(frame.UInt32(0), frame.String(1), frame.UInt32(2), frame.String(3), frame.String(4));
    case 16:
      return calls.ImportEncryptedLRA(frame.String(0), frame.String(1));
    case 18:
      return calls.GetCertificate(frame.UInt32(0), frame.Object(1));
    case 19:
      return calls.ImportUpgradedCertsAndKeyPair(frame.UInt32(0), frame.UInt32(1), frame.String(2), frame.String(3),
                                                 frame.String(4), frame.UInt32(5), frame.String(6), frame.String(7));
    case 24:
      return calls.GenAuthReqCode(frame.UInt32(0), frame.Slot<BSTR>(1));
    default:
      return Hr(KMR_NOT_SUPPORTED);
  }
}

}  // namespace tessmoor::script
