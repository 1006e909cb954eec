// Envelopes made for a certificate and opened with the token's exchange key,
// and the self-test: Encrypt (20), Decrypt (21), EncryptEx (27), DecryptEx
// (28), Validation (31).
#include <memory>
#include <string>
#include <vector>

#include "app/script/certificate_calls.h"
#include "app/script/device_call.h"
#include "app/script/pin_prompt.h"
#include "app/script/script_data.h"
#include "blob_bytes.h"
#include "devices/device_types.h"
#include "devices/session.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/crypto/enveloped_data.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"
#include "velk/automation/error_info.h"
#include "velk/automation/variant.h"

namespace tessmoor::script {

namespace {

// The DISPIDs this file serves; EnvelopeMember answers KMR_NOT_SUPPORTED for any other.
enum : DISPID { kEncrypt = 20, kDecrypt = 21, kEncryptEx = 27, kDecryptEx = 28, kValidation = 31 };

// Header lengths above this are no wrapped key: the text is PKCS#7.
constexpr uint32_t kMaxWrappedKey = 268;

// The symmetric algorithm an envelope gets when none is given.
SymmetricAlgorithmId DefaultSymmetric(uint32_t keyAlg) {
  // Any other key algorithm gives 0, which callers treat as unsupported: DeviceEncrypt rejects the
  // certificate, DecryptEx fails with KMR_NOT_SUPPORTED.
  if (keyAlg == KEY_ALG_RSA) return SYM_3DES_CBC;
  if (keyAlg == KEY_ALG_SM2) return SYM_SM4_ECB;
  return 0;
}

// The enveloped-data object's stream; when it has none, a new memory stream
// handed to it first, so that the envelope stays with the object.
KeyManagerResult EnvelopeStream(IDispatch* envelopedData, velk::ComPtr<IStream>& stream, const char* tag) {
  velk::Variant held;
  KeyManagerResult r = AskObject(envelopedData, u"get_Stream", nullptr, held);
  if (r != KMR_SUCCESS) return Logged(tag, "get_Stream() failed! hr=0x%x", r);
  // Only a non-null object held as IUnknown or IDispatch is asked for IStream; if it has none, the
  // stream stays empty and a new memory stream is made and handed to the object.
  if ((held->vt == VT_UNKNOWN || held->vt == VT_DISPATCH) && held->punkVal != nullptr) {
    held->punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put()));
  }
  if (stream) return KMR_SUCCESS;
  // TRUE makes the stream free its memory when its last reference goes; the object takes a
  // reference through put_Stream, so the envelope outlives this call.
  const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr) || !stream) {
    KM_TRACE_ERROR(tag, "CreateStreamOnHGlobal() failed! ulRes=0x%x", static_cast<uint32_t>(hr));
    // A call that succeeds but gives no stream becomes KMR_FAILED, since the HRESULT alone would
    // report success.
    return FAILED(hr) ? static_cast<KeyManagerResult>(hr) : KMR_FAILED;
  }
  velk::Variant argument = velk::Variant::Unknown(stream.get());
  velk::Variant ignored;
  r = AskObject(envelopedData, u"put_Stream", argument.get(), ignored);
  if (r != KMR_SUCCESS) return Logged(tag, "put_Stream() failed! hr=0x%x", r);
  return KMR_SUCCESS;
}

// Reads exactly `length` bytes from the stream's current position.
KeyManagerResult ReadExactly(IStream* stream, uint8_t* into, uint32_t length) {
  uint32_t have = 0;
  // Loops because Read may return fewer bytes than asked; a read of 0 bytes before `length` is
  // reached means the stream ended early and gives KMR_INVALID_DATA.
  while (have < length) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(into + have, length - have, &got);
    if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
    if (got == 0) return KMR_INVALID_DATA;
    have += got;
  }
  return KMR_SUCCESS;
}

// Builds an envelope for a certificate given as Base64: its key type picks the token's exchange
// container session, the handler is made with the recipient certificate, and the plaintext, text
// or stream, is fed into the enveloped-data object's stream. `padding` is passed as the handler's
// flags and `enveloped` is ORed into the message type. Init needs the whole length first, so a
// stream's size is taken before it is read.
HRESULT EncryptEx(DeviceCall& call, const VARIANT& plain, ULONG charset, BSTR cert64, ULONG symmetric, ULONG padding,
                  ULONG enveloped, IDispatch* envelopedData) {
  static constexpr const char* kTag = "CVELKDevice::EncryptEx";
  KM_TRACE_BEGIN(kTag);
  if (IsEmpty(cert64)) {
    KM_TRACE_ERROR(kTag, "bstrCert is NULL!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  if (symmetric == 0) {
    KM_TRACE_ERROR(kTag, "ulSymmAlg is 0!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  if (envelopedData == nullptr) {
    KM_TRACE_ERROR(kTag, "pIEnvelopedData is NULL!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  std::vector<uint8_t> der;
  KeyManagerResult r = CStringConvert::Base64StringToBinary(View(cert64), der);
  if (r != KMR_SUCCESS || der.empty()) {
    KM_TRACE_ERROR(kTag, "Base64StringToBinary() failed! hr = 0x%x", r);
    return Hr(r != KMR_SUCCESS ? r : KMR_CONVERSION_FAILED);
  }
  CDevice& device = *call.device;
  // From here on every exit clears this page session's login, success included.
  LoginEnd loginReset(call);
  CX509Certificate recipient;
  r = recipient.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "FromBuffer() failed! hr = 0x%x", r));
  uint32_t keyAlg = 0;
  r = recipient.get_KeyType(&keyAlg);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "get_KeyType() failed! hr = 0x%x", r));

  // The session is opened for the recipient's key algorithm before any SM2 login, and closed when
  // this function leaves.
  DeviceSession opened(device, keyAlg);
  r = opened.Open(KEY_USAGE_EXCHANGE);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "OpenSession() failed! ulRes=0x%x", r));
  // Only an SM2 recipient needs the user logged in; RSA goes through without a prompt.
  r = LoginForSm2(call, keyAlg, kTag);
  if (r != KMR_SUCCESS) return Hr(r);

  velk::ComPtr<IStream> output;
  r = EnvelopeStream(envelopedData, output, kTag);
  if (r != KMR_SUCCESS) return Hr(r);
  r = opened.MakeHandler(MSG_ENVELOPE_ENCRYPT | enveloped, padding, &recipient);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "CreateMsgHandler() failed! ulRes=0x%x", r));
  CCryptoMsg& handler = opened.handler();

  if (const BSTR* text = TextOf(plain); text != nullptr) {
    // Charsets 0 to 3 are accepted; the check applies to text input only, since a stream is taken
    // as raw bytes.
    if (charset > 3) {
      KM_TRACE_ERROR(kTag, "ulCharset is wrong! ulCharset=0x%x", charset);
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::vector<uint8_t> bytes;
    r = TextBytes(View(*text), charset, bytes);
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "the text does not convert! ulRes=0x%x", r));
    r = handler.Init(symmetric, {}, static_cast<uint32_t>(bytes.size()), output.get());
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Init() failed! ulRes=0x%x", r));
    r = handler.Update(bytes, true);
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Update() failed! ulRes=0x%x", r));
  } else {
    bool isObject = false;
    velk::ComPtr<IStream> input = StreamOf(plain, isObject);
    if (!input) {
      KM_TRACE_ERROR(kTag, isObject ? "File stream is NULL!" : "Input data type is wrong!");
      return Hr(KMR_INVALID_DATA);
    }
    // The size is known before Init; the blocks follow it.
    uint64_t end = 0;
    r = StreamSize(input.get(), end);
    if (r != KMR_SUCCESS) return Hr(r);
    // An empty stream is refused, and so is one above 4 GiB, because Init takes the length as 32
    // bits.
    if (end == 0 || end > UINT32_MAX) {
      KM_TRACE_ERROR(kTag, "File stream size is 0!");
      return Hr(KMR_LENGTH_OUT_OF_RANGE);
    }
    r = handler.Init(symmetric, {}, static_cast<uint32_t>(end), output.get());
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Init() failed! ulRes=0x%x", r));
    uint32_t size = 0;
    // Each block goes to Update, with `last` marking the final one; the total read is then
    // compared with the length Init was given.
    r = ReadBlocks(input.get(), size, [&](std::span<const uint8_t> block, bool last) {
      const KeyManagerResult u = handler.Update(block, last);
      if (u != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "Update() failed! ulRes=0x%x", u);
      return u;
    });
    if (r != KMR_SUCCESS) return Hr(r);
    if (size != end) return Hr(KMR_FAILED);  // the stream changed its size under us
  }
  uint32_t none = 0;
  // Final is given no buffer: the output stream was handed to Init.
  r = handler.Final({}, nullptr, &none);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Final() failed! ulRes=0x%x", r));
  KM_TRACE_END(kTag);
  return S_OK;
}

// The envelope's input: its text decoded whole, or its stream left just
// after the header.
struct CipherInput {
  std::vector<uint8_t> bytes;   // text input
  velk::ComPtr<IStream> stream;  // stream input
  uint32_t headerLength = 0;    // L
  std::vector<uint8_t> wrappedKey;  // the L bytes when L is a wrapped key's
};

// Opens an envelope with the token's exchange key. `algs` packs the key algorithm in its low two
// bits and the symmetric algorithm in the rest; 0 in either leaves it to the envelope or the
// default. The input starts with a 4-byte little-endian length L; when L is at most 268 the L
// bytes that follow are a wrapped key and the cipher data come after them, otherwise the whole
// input is PKCS#7. The plaintext goes to the caller's stream, or through a memory stream into a
// new BSTR when the out argument is VT_NULL.
HRESULT DecryptEx(DeviceCall& call, ULONG algs, const VARIANT& cipher, ULONG charset, ULONG padding, ULONG enveloped,
                  const VARIANT& outStream, BSTR* text) {
  static constexpr const char* kTag = "CVELKDevice::DecryptEx";
  KM_TRACE_BEGIN(kTag);
  uint32_t keyAlg = algs & 3;
  uint32_t symmetric = algs & ~3u;
  uint32_t format = enveloped;

  // Where the plaintext goes.
  const VARIANT& out = Deref(outStream);
  // Only VT_NULL, after the variant is dereferenced, selects a text result; any other value must
  // be a stream object.
  const bool toText = out.vt == VT_NULL;
  velk::ComPtr<IStream> output;
  if (toText) {
    KM_TRACE(kTag, "Decrypted result save to a BSTR!");
    if (text == nullptr) {
      KM_TRACE_ERROR(kTag, "pbstrVal is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, output.put());
    if (FAILED(hr) || !output) return FAILED(hr) ? hr : Hr(KMR_FAILED);
  } else {
    bool isObject = false;
    output = StreamOf(out, isObject);
    // A value that is not an object at all gives KMR_BAD_ARGUMENT; an object with no stream gives
    // KMR_INVALID_DATA.
    if (!isObject) {
      KM_TRACE_ERROR(kTag, "Decrypted result type is wrong!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    if (!output) {
      KM_TRACE_ERROR(kTag, "Out file stream is NULL!");
      return Hr(KMR_INVALID_DATA);
    }
    KM_TRACE(kTag, "Decrypted result save to a stream!");
  }

  CDevice& device = *call.device;
  // The login is cleared on every exit from here on except where a text
  // does not decode, no symmetric algorithm fits or the session does not
  // open: those leave it as it was.
  LoginEnd loginReset(call);

  // The header: L, and the wrapped key when L is one's length.
  CipherInput input;
  if (const BSTR* cipherText = TextOf(cipher); cipherText != nullptr) {
    const KeyManagerResult r = CStringConvert::Base64StringToBinary(View(*cipherText), input.bytes);
    if (r != KMR_SUCCESS) {
      loginReset.Disarm();
      return Hr(Logged(kTag, "Base64StringToBinary() failed! hr=0x%x", r));
    }
    // A text too short for its own header is no envelope.
    if (input.bytes.size() < 4) {
      loginReset.Disarm();
      KM_TRACE_ERROR(kTag, "The cipher text is too short! length=0x%zx", input.bytes.size());
      return Hr(KMR_INVALID_DATA);
    }
    // For example, a text starting 80 00 00 00 has L = 128: the wrapped key fills bytes 4 to 131
    // and the cipher data start at byte 132.
    input.headerLength = velk::capi::ReadLe32(input.bytes, 0);
    if (input.headerLength <= kMaxWrappedKey) {
      // The size is at least 4 here, so the subtraction cannot wrap; a 100-byte text with L = 128
      // is refused.
      if (input.bytes.size() - 4 < input.headerLength) {
        KM_TRACE_ERROR(kTag, "The cipher text is shorter than its header! length=0x%zx", input.bytes.size());
        return Hr(KMR_INVALID_DATA);
      }
      input.wrappedKey.assign(input.bytes.begin() + 4, input.bytes.begin() + 4 + input.headerLength);
    }
  } else {
    bool isObject = false;
    input.stream = StreamOf(cipher, isObject);
    if (!input.stream) {
      KM_TRACE_ERROR(kTag, isObject ? "File stream is NULL!" : "Input data type is wrong!");
      return Hr(KMR_INVALID_DATA);
    }
    uint64_t end = 0;
    KeyManagerResult r = StreamSize(input.stream.get(), end);
    if (r != KMR_SUCCESS) return Hr(r);
    if (end == 0 || end > UINT32_MAX) {
      KM_TRACE_ERROR(kTag, "File stream size is 0!");
      return Hr(KMR_LENGTH_OUT_OF_RANGE);
    }
    // The header is read from the stream's current position, four bytes and then the key when L is
    // a wrapped key's length; the cipher data are read later from offset 4 + L, or 0 for PKCS#7.
    uint8_t length[4] = {};
    r = ReadExactly(input.stream.get(), length, 4);
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "the header does not read! hr=0x%x", r));
    input.headerLength = velk::capi::ReadLe32(length, 0);
    if (input.headerLength <= kMaxWrappedKey) {
      input.wrappedKey.resize(input.headerLength);
      r = ReadExactly(input.stream.get(), input.wrappedKey.data(), input.headerLength);
      if (r != KMR_SUCCESS) return Hr(Logged(kTag, "the wrapped key does not read! hr=0x%x", r));
    }
  }
  const uint32_t headerLength = input.headerLength;

  // When L is above 268, both format and key algorithm are set to PKCS#7 and RSA, replacing either
  // one that was given; otherwise only the missing one is read from the wrapped key.
  if (format == 0 || keyAlg == 0) {
    if (headerLength > kMaxWrappedKey) {
      format = MSG_FORMAT_P7;
      keyAlg = KEY_ALG_RSA;
    } else {
      const auto key = input.wrappedKey.data();
      if (format == 0) {
        const KeyManagerResult r = CEnvelopedData::GetEnvelopType(key, headerLength, &format);
        if (r != KMR_SUCCESS) return Hr(Logged(kTag, "GetEnvelopType() falied! hr = 0x%x", r));
      }
      if (keyAlg == 0) {
        const KeyManagerResult r = CEnvelopedData::GetEnvelopAlg(key, headerLength, &keyAlg);
        if (r != KMR_SUCCESS) return Hr(Logged(kTag, "GetEnvelopAlg() falied! hr = 0x%x", r));
      }
    }
  }
  // A P1 header is at most a wrapped key long; anything longer given as
  // P1 would have its "key" read past the envelope.
  if (format != MSG_FORMAT_P7 && headerLength > kMaxWrappedKey) {
    KM_TRACE_ERROR(kTag, "The header is too long for a P1 envelope! length=0x%x", headerLength);
    return Hr(KMR_INVALID_DATA);
  }

  if (symmetric == 0) {
    symmetric = DefaultSymmetric(keyAlg);
    if (symmetric == 0) {
      loginReset.Disarm();
      KM_TRACE_ERROR(kTag, "Asymm is NOT supported! ulDevType=0x%x", keyAlg);
      return Hr(KMR_NOT_SUPPORTED);
    }
  }

  DeviceSession opened(device, keyAlg);
  if (const KeyManagerResult r = opened.Open(KEY_USAGE_EXCHANGE); r != KMR_SUCCESS) {
    loginReset.Disarm();
    return Hr(Logged(kTag, "OpenSession() failed! ulRes=0x%x", r));
  }
  if (const KeyManagerResult r = LoginForSm2(call, keyAlg, kTag); r != KMR_SUCCESS) return Hr(r);

  // Streams are fed with padding on whatever was asked.
  const uint32_t flags = input.stream ? 1 : padding;
  KeyManagerResult r = opened.MakeHandler(MSG_ENVELOPE_DECRYPT | format, flags, nullptr);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "CreateMsgHandler() failed! ulRes=0x%x", r));
  CCryptoMsg& handler = opened.handler();
  const bool whole = format == MSG_FORMAT_P7;
  // A PKCS#7 envelope gets no key here and is fed whole; any other format gets the wrapped key and
  // only the data after the header.
  r = handler.Init(symmetric, whole ? std::span<const uint8_t>() : std::span<const uint8_t>(input.wrappedKey), 0,
                   output.get());
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Init() failed! ulRes=0x%x", r));

  auto update = [&](std::span<const uint8_t> block, bool last) {
    const KeyManagerResult u = handler.Update(block, last);
    if (u != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "Update() failed! ulRes=0x%x", u);
    return u;
  };
  if (!input.stream) {
    // With L = 128, a text of another format skips 132 bytes, while a PKCS#7 text is fed from byte
    // 0, header included.
    const size_t skip = whole ? 0 : 4 + headerLength;
    const std::span<const uint8_t> content = std::span<const uint8_t>(input.bytes).subspan(skip);
    if (content.empty()) {
      KM_TRACE_ERROR(kTag, "No cipher data after the header!");
      return Hr(KMR_INVALID_DATA);
    }
    r = update(content, true);
  } else {
    uint32_t size = 0;
    r = ReadBlocksFrom(input.stream.get(), whole ? 0 : 4 + headerLength, size, update);
    // For a non-PKCS#7 envelope, an out-of-range result from the offset read means nothing follows
    // the header, reported as invalid data like the text case.
    if (r == KMR_LENGTH_OUT_OF_RANGE && !whole) {
      KM_TRACE_ERROR(kTag, "No cipher data after the header!");
      r = KMR_INVALID_DATA;
    }
  }
  if (r != KMR_SUCCESS) return Hr(r);
  uint32_t none = 0;
  r = handler.Final({}, nullptr, &none);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "Final() failed! ulRes=0x%x", r));

  // The memory stream's content becomes the text; it must be non-empty and fit in 32 bits.
  if (toText) {
    uint64_t end = 0;
    r = StreamSize(output.get(), end);
    if (r != KMR_SUCCESS) return Hr(r);
    if (end == 0) {
      KM_TRACE_ERROR(kTag, "Out stream has no data!");
      return Hr(KMR_FAILED);
    }
    if (end > UINT32_MAX) return Hr(KMR_TOO_LARGE);
    std::vector<uint8_t> plain(static_cast<size_t>(end));
    r = ReadExactly(output.get(), plain.data(), static_cast<uint32_t>(plain.size()));
    if (r != KMR_SUCCESS) return Hr(r);
    // The charset is checked only after decrypting and only for a text result; a stream result
    // holds the plaintext bytes as they are.
    if (charset > 3) {
      KM_TRACE_ERROR(kTag, "ulCharset is wrong! ulCharset=0x%x", charset);
      *text = nullptr;
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::u16string converted;
    r = BytesText(plain, charset, converted);
    if (r != KMR_SUCCESS) return Hr(Logged(kTag, "the plaintext does not convert! ulRes=0x%x", r));
    *text = velk::Bstr::FromUtf16(converted).release();
    if (*text == nullptr) return Hr(KMR_FAILED);
  }
  KM_TRACE_END(kTag);
  return S_OK;
}

}  // namespace

// Derives EncryptEx's arguments from a certificate object: its key type picks the default
// symmetric algorithm, ToString gives the Base64 certificate, and padding is 1. A failing key-type
// read is reported as KMR_BAD_ARGUMENT, whatever it returned.
HRESULT DeviceEncrypt(DeviceCall& call, const VARIANT& plain, ULONG encoding, IDispatch* certificate,
                      ULONG envelopedType, IDispatch* envelopedData) {
  static constexpr const char* kTag = "CVELKDevice::Encrypt";
  KM_TRACE_BEGIN(kTag);
  if (certificate == nullptr) {
    KM_TRACE_ERROR(kTag, "pICertificate is NULL!");
    return Hr(KMR_BAD_ARGUMENT);
  }
  uint32_t keyType = 0;
  KeyManagerResult r = CertificateKeyType(certificate, keyType);
  if (r != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "GetCertObj() failed! hr = 0x%x", r);
    return Hr(KMR_BAD_ARGUMENT);
  }
  // DefaultSymmetric doubles as the key-type check: only RSA and SM2 certificates get past it.
  const SymmetricAlgorithmId symmetric = DefaultSymmetric(keyType);
  if (symmetric == 0) {
    KM_TRACE_ERROR(kTag, "Certificate alg is wrong! ulCertAlg = 0x%x", keyType);
    return Hr(KMR_BAD_ARGUMENT);
  }
  std::u16string cert64;
  r = CertificateBase64(certificate, cert64);
  if (r != KMR_SUCCESS) return Hr(Logged(kTag, "ToString() failed! hr = 0x%x", r));
  velk::Bstr text = velk::Bstr::FromUtf16(cert64);
  const HRESULT hr = EncryptEx(call, plain, encoding, text.get(), symmetric, 1, envelopedType, envelopedData);
  if (FAILED(hr)) KM_TRACE_ERROR(kTag, "EncryptEx() failed! hr = 0x%x", static_cast<uint32_t>(hr));
  return hr;
}

HRESULT DeviceDecrypt(DeviceCall& call, ULONG algs, const VARIANT& cipher, ULONG encoding, const VARIANT& outStream,
                      BSTR* text) {
  // Decrypt is DecryptEx with padding 1 and format 0, so the envelope type always comes from the
  // header.
  const HRESULT hr = DecryptEx(call, algs, cipher, encoding, 1, 0, outStream, text);
  if (FAILED(hr)) KM_TRACE_ERROR("CVELKDevice::Decrypt", "DecryptEx() failed! hr=0x%x", static_cast<uint32_t>(hr));
  return hr;
}

HRESULT EnvelopeMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame) {
  switch (member.dispid) {
    case kEncrypt:
      return DeviceEncrypt(call, frame.Value(0), frame.UInt32(1), frame.Object(2), frame.UInt32(3), frame.Object(4));
    case kDecrypt:
      // Slot 4 is the caller's BSTR out-parameter, written only when the plaintext goes to text.
      return DeviceDecrypt(call, frame.UInt32(0), frame.Value(1), frame.UInt32(2), frame.Value(3),
                           frame.Slot<BSTR>(4));
    case kEncryptEx:
      // ulEncode (5) is not used.
      return EncryptEx(call, frame.Value(0), frame.UInt32(1), frame.String(2), frame.UInt32(3), frame.UInt32(4),
                       frame.UInt32(5), frame.Object(7));
    case kDecryptEx:
      // ulEncode (5) is not used.
      return DecryptEx(call, frame.UInt32(0), frame.Value(1), frame.UInt32(2), frame.UInt32(3), frame.UInt32(4),
                       frame.Value(6), frame.Slot<BSTR>(7));
    case kValidation:
      return DeviceValidation(call, frame.UInt32(0), frame.UInt32(1), frame.String(2));
    default:
      return Hr(KMR_NOT_SUPPORTED);
  }
}

}  // namespace tessmoor::script
