// VELKEnvelopedData: an envelope held for a page and sealed in software.
#include "app/script/velk_enveloped_data.h"

#include <memory>
#include <string>
#include <vector>

#include "app/script/certificate_calls.h"
#include "app/script/script_data.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/enveloped_data.h"
#include "foundation/softmsg/openssl_msg_encrypt.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// Prefix of every trace line in this file.
constexpr char kTag[] = "CVELKEnvelopedData";

// Dispids 1 to 6, in this order, as the script numbers the members.
enum : DISPID { kToString = 1, kFromString, kPutStream, kGetStream, kEncrypt, kEncryptEx };

// Key types reported by CertificateKeyType; Encrypt supports only these two.
constexpr uint32_t kKeyRsa = 1;
constexpr uint32_t kKeySm2 = 2;

HRESULT Hr(KeyManagerResult r) { return static_cast<HRESULT>(r); }

// Holds one CEnvelopedData. FromString replaces it, PutStream sets its stream, and EncryptEx
// writes the sealed envelope into that stream.
class CVELKEnvelopedData {
 public:
  // Every member returns a KeyManagerResult, turned into an HRESULT with its bits unchanged.
  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& f) {
    switch (member.dispid) {
      case kToString:
        return Hr(ToString(f.Slot<BSTR>(0)));
      case kFromString:
        return Hr(FromString(View(f.String(0))));
      case kPutStream:
        return Hr(PutStream(f.Unknown(0)));
      case kGetStream:
        return Hr(GetStream(f.Slot<IUnknown*>(0)));
      case kEncrypt:
        return Hr(Encrypt(f.Value(0), f.UInt32(1), f.Object(2), f.UInt32(3)));
      case kEncryptEx:
        return Hr(EncryptEx(f.Value(0), f.UInt32(1), View(f.String(2)), f.UInt32(3), f.UInt32(4), f.UInt32(5)));
      default:
        return Hr(KMR_NOT_SUPPORTED);
    }
  }

 private:
  // Two calls: the first, with a null buffer, asks for the length; the second fills the buffer and
  // may return a smaller length, hence the resize. A zero length counts as a missing envelope.
  KeyManagerResult ToString(BSTR* out) {
    uint32_t length = 0;
    KeyManagerResult r = held_->GetEnvelopedData(nullptr, &length);
    std::vector<uint8_t> bytes(length);
    if (r == KMR_SUCCESS && length > 0) r = held_->GetEnvelopedData(bytes.data(), &length);
    if (r != KMR_SUCCESS || length == 0) {
      KM_TRACE_ERROR(kTag, "GetEnvelopedData() failed! hr=0x%x", r);
      return r != KMR_SUCCESS ? r : KMR_MISSING_STATE;
    }
    bytes.resize(length);
    std::u16string text;
    if (CStringConvert::BinaryToBase64String(bytes, text) != KMR_SUCCESS || text.empty()) {
      KM_TRACE_ERROR(kTag, "BinaryToBase64() failed! ulDataLen=0x%x", length);
      return KMR_CONVERSION_FAILED;
    }
    *out = velk::Bstr::FromUtf16(text).release();
    return *out == nullptr ? KMR_FAILED : KMR_SUCCESS;
  }

  // The new envelope replaces held_ only after SetEnvelopedData succeeds, so a bad string leaves
  // the previous one in place.
  KeyManagerResult FromString(std::u16string_view text) {
    if (text.empty()) {
      KM_TRACE_ERROR(kTag, "bstrCrypted is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> bytes;
    if (CStringConvert::Base64StringToBinary(text, bytes) != KMR_SUCCESS || bytes.empty()) {
      KM_TRACE_ERROR(kTag, "BinaryToBase64() failed! Len=0x%zx", text.size());
      return KMR_CONVERSION_FAILED;
    }
    auto fresh = std::make_unique<CEnvelopedData>();
    const KeyManagerResult r = fresh->SetEnvelopedData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "SetEnvelopedData() failed! hr=0x%x", r);
      return r;
    }
    held_ = std::move(fresh);
    return KMR_SUCCESS;
  }

  KeyManagerResult PutStream(IUnknown* unknown) {
    velk::ComPtr<IStream> stream;
    // An object without IStream leaves stream null, and null is passed on to SetEnvelopedStream.
    if (unknown != nullptr) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put()));
    return held_->SetEnvelopedStream(stream.get());
  }

  KeyManagerResult GetStream(IUnknown** out) {
    IStream* stream = nullptr;
    const KeyManagerResult r = held_->GetEnvelopedStream(&stream);
    // On failure, or when no stream is set, *out is left as it was.
    if (r == KMR_SUCCESS && stream != nullptr) *out = stream;
    return r;
  }

  // Seals for a certificate object with the default algorithm of its key.
  KeyManagerResult Encrypt(const VARIANT& plain, uint32_t charset, IDispatch* certificate, uint32_t envelopeType) {
    if (certificate == nullptr) {
      KM_TRACE_ERROR(kTag, "pICertificate is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    uint32_t keyType = 0;
    KeyManagerResult r = CertificateKeyType(certificate, keyType);
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetCertObj() failed! hr = 0x%x", r);
      return KMR_BAD_ARGUMENT;
    }
    // The certificate's key picks the cipher: an RSA key gets 3DES-CBC, an SM2 key gets SM4-ECB,
    // and any other type is rejected.
    uint32_t symmetric = 0;
    if (keyType == kKeyRsa) {
      symmetric = SYM_3DES_CBC;
    } else if (keyType == kKeySm2) {
      symmetric = SYM_SM4_ECB;
    } else {
      KM_TRACE_ERROR(kTag, "Certificate alg is wrong! ulCertAlg = 0x%x", keyType);
      return KMR_BAD_ARGUMENT;
    }
    std::u16string cert;
    r = CertificateBase64(certificate, cert);
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "ToString() failed! hr = 0x%x", r);
      return r;
    }
    // Padding is fixed at 1 here; only EncryptEx lets the script choose it.
    r = EncryptEx(plain, charset, cert, symmetric, 1, envelopeType);
    if (r != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "EncryptEx() failed! hr = 0x%x", r);
    return r;
  }

  // Order of checks: certificate Base64, then DER, then the X.509 parse, then the input data, then
  // the output stream, then sealing.
  KeyManagerResult EncryptEx(const VARIANT& plain, uint32_t charset, std::u16string_view cert64, uint32_t symmetric,
                             uint32_t padding, uint32_t envelopeType) {
    if (cert64.empty()) {
      KM_TRACE_ERROR(kTag, "bstrCert is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (symmetric == 0) {
      KM_TRACE_ERROR(kTag, "ulSymmAlg is 0!");
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> der;
    KeyManagerResult r = CStringConvert::Base64StringToBinary(cert64, der);
    if (r != KMR_SUCCESS || der.empty()) {
      KM_TRACE_ERROR(kTag, "Base64StringToBinary() failed! hr = 0x%x", r);
      return r != KMR_SUCCESS ? r : KMR_CONVERSION_FAILED;
    }
    CX509Certificate recipient;
    r = recipient.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pCertObj->FromBuffer() failed!hr = 0x%x", r);
      return r;
    }

    // The data first, so that nothing is made for data that cannot be sealed.
    const BSTR* text = TextOf(plain);
    bool isObject = false;
    velk::ComPtr<IStream> input = text == nullptr ? StreamOf(plain, isObject) : velk::ComPtr<IStream>();
    std::vector<uint8_t> textBytes;
    if (text != nullptr) {
      KM_TRACE(kTag, "Plain text is BSTR!");
      // Only charsets 0 to 3 are accepted for text.
      if (charset > 3) {
        KM_TRACE_ERROR(kTag, "ulCharset is wrong! ulCharset=0x%x", charset);
        return KMR_BAD_ARGUMENT;
      }
      r = TextBytes(View(*text), charset, textBytes);
      if (r != KMR_SUCCESS) return r;
    } else if (isObject) {
      KM_TRACE(kTag, "Plain text is file stream!");
      if (!input) {
        KM_TRACE_ERROR(kTag, "File stream is NULL!");
        return KMR_INVALID_DATA;
      }
    } else {
      KM_TRACE_ERROR(kTag, "Input data type is wrong!");
      return KMR_INVALID_DATA;
    }

    velk::ComPtr<IStream> output;
    // A stream set earlier through PutStream receives the output. Without one, a memory stream is
    // created and stored in held_, so GetStream returns the sealed result afterwards.
    held_->GetEnvelopedStream(output.put());
    if (!output) {
      // With TRUE, the stream frees its memory when it is released.
      const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, output.put());
      if (FAILED(hr)) {
        KM_TRACE_ERROR(kTag, "CreateStreamOnHGlobal() failed! ulRes=0x%x", static_cast<uint32_t>(hr));
        return static_cast<KeyManagerResult>(hr);
      }
      r = held_->SetEnvelopedStream(output.get());
      if (r != KMR_SUCCESS) return r;
    }

    COpenSSLMsgEncrypt maker;
    maker.set_RecipientCert(&recipient);
    maker.set_EnvelopeType(envelopeType);
    maker.set_Padding(padding);
    if (text != nullptr) {
      // The whole text length goes to Init first, then the data follows as one Update marked last.
      r = maker.Init(symmetric, {}, static_cast<uint32_t>(textBytes.size()), output.get());
      if (r != KMR_SUCCESS) return Logged("pEncryptMsg->Init() failed! hr=0x%x", r);
      r = maker.Update(textBytes, true);
      if (r != KMR_SUCCESS) return Logged("pEncryptMsg->Update() failed! hr=0x%x", r);
    } else {
      // The size is known before Init; the blocks come after it.
      LARGE_INTEGER zero{};
      ULARGE_INTEGER end{};
      HRESULT hr = input->Seek(zero, STREAM_SEEK_SET, nullptr);
      if (SUCCEEDED(hr)) hr = input->Seek(zero, STREAM_SEEK_END, &end);
      if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
      // Init takes a 32-bit size, so streams that are empty or over 4 GiB are rejected; the trace
      // message mentions only the empty case.
      if (end.QuadPart == 0 || end.QuadPart > UINT32_MAX) {
        KM_TRACE_ERROR(kTag, "File stream size is 0!");
        return KMR_LENGTH_OUT_OF_RANGE;
      }
      r = maker.Init(symmetric, {}, static_cast<uint32_t>(end.QuadPart), output.get());
      if (r != KMR_SUCCESS) return Logged("pEncryptMsg->Init() failed! hr=0x%x", r);
      uint32_t size = 0;
      // Each block is passed to Update together with whether it is the last one; size receives the
      // total bytes read.
      r = ReadBlocks(input.get(), size, [&](std::span<const uint8_t> block, bool last) {
        const KeyManagerResult u = maker.Update(block, last);
        if (u != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "pEncryptMsg->Update() failed! hr=0x%x", u);
        return u;
      });
      if (r != KMR_SUCCESS) return r;
      if (size != end.QuadPart) return KMR_FAILED;  // the stream changed its size under us
    }
    uint32_t none = 0;
    // Final adds no data; the envelope goes to the output stream during Init, Update and Final.
    r = maker.Final({}, nullptr, &none);
    if (r != KMR_SUCCESS) return Logged("pEncryptMsg->Final() failed! hr=0x%x", r);
    return KMR_SUCCESS;
  }

  // Traces the failure with its code and returns the code unchanged, so error paths fit on one
  // line.
  static KeyManagerResult Logged(const char* format, KeyManagerResult r) {
    KM_TRACE_ERROR(kTag, format, r);
    return r;
  }

  // Starts as an empty envelope, so every member can use held_ without a null check.
  std::unique_ptr<CEnvelopedData> held_ = std::make_unique<CEnvelopedData>();
};

}  // namespace

velk::MemberCall EnvelopedDataBehaviour() {
  // Each page object gets its own envelope state, shared by every copy of the closure.
  auto object = std::make_shared<CVELKEnvelopedData>();
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
