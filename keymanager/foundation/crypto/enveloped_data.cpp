/*
 * Holds one digital envelope, either as a private copy of its bytes or as a retained IStream, and
 * hands it out by the two-call convention, with the bytes winning whenever both are set. The two
 * static classifiers build the P1 header that a wrapped session key would carry and let
 * ClassifyEnvelope name its form. Classification then maps that form to an algorithm and an
 * envelope type. Setting the bytes never clears the stream, and setting the stream never clears
 * the bytes.
 */
#include "foundation/crypto/enveloped_data.h"

#include "foundation/crypto/envelope.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {
namespace {

// Classify fills both slots for each form: both RSA forms give RSA and P1, SM2 Normal gives SM2
// and P1, SM2 raw and DER give SM2 with their own types, and PKCS#7 gives KMR_INVALID_DATA and P7.
struct Classification {
  uint32_t alg;   // or the failure of the algorithm question
  uint32_t type;  // or the failure of the form question
};

// Both classifiers follow the envelope readers' rule, fed with the header
// an envelope with this wrapped key would have.
KeyManagerResult Classify(const char* tag, const uint8_t* key, uint32_t len, Classification& out) {
  if (key == nullptr) {
    KM_TRACE_ERROR(tag, "lpHeader is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (len < 4) {
    KM_TRACE_ERROR(tag, "ulLen is wrong! ulLen = 0x%x", len);
    return KMR_BAD_ARGUMENT;
  }
  EnvelopeForm form{};
  // The buffer holds L and the key with no content after it, so it is exactly 4 + len bytes; a
  // 128-byte key, for instance, gives a 132-byte buffer whose L reads 128.
  const KeyManagerResult res = ClassifyEnvelope(MakeP1EnvelopeHeader({key, len}), form);
  if (res != KMR_SUCCESS) return res;
  // The cases cover all six forms, so out is set whenever ClassifyEnvelope succeeds.
  switch (form) {
    case EnvelopeForm::RsaRaw:
    case EnvelopeForm::RsaSimpleBlob: out = {ENVELOPE_ALG_RSA, ENVELOPE_P1}; break;
    case EnvelopeForm::Sm2Raw: out = {ENVELOPE_ALG_SM2, ENVELOPE_SM2_RAW}; break;
    case EnvelopeForm::Sm2Normal: out = {ENVELOPE_ALG_SM2, ENVELOPE_P1}; break;
    case EnvelopeForm::Sm2Der: out = {ENVELOPE_ALG_SM2, ENVELOPE_SM2_DER}; break;
    case EnvelopeForm::Pkcs7: out = {KMR_INVALID_DATA, ENVELOPE_P7}; break;
  }
  return KMR_SUCCESS;
}

LARGE_INTEGER Offset(int64_t v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

}  // namespace

KeyManagerResult CEnvelopedData::SetEnvelopedData(const uint8_t* data, uint32_t len) {
  static constexpr const char* kTag = "CEnvelopedData::SetEnvelopedData";
  KM_TRACE_BEGIN(kTag);
  if (data == nullptr || len == 0) {
    KM_TRACE_ERROR(kTag, "lpEnvelopedData or ulEnvelopedLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The argument check returns before this line, so a null or empty argument keeps the previous
  // bytes; the copy lets the caller free its buffer.
  data_.assign(data, data + len);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CEnvelopedData::GetEnvelopedData(uint8_t* out, uint32_t* outLen) const {
  static constexpr const char* kTag = "CEnvelopedData::GetEnvelopedData";
  KM_TRACE_BEGIN(kTag);
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulEnvelopedLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // While data_ is non-empty the stream is not touched at all.
  if (!data_.empty()) {
    const KeyManagerResult copied = CopyOut(
        LengthLog{kTag, "Return requsted length:0x%x", "Buffer is too small! Requested length:0x%x"},
        std::span<const uint8_t>(data_), out, outLen);
    // The trace is closed only when bytes were really copied, not for a length query.
    if (copied == KMR_SUCCESS && out != nullptr) KM_TRACE_END(kTag);
    return copied;
  }
  if (!stream_) {
    KM_TRACE_ERROR(kTag, "No any enveloped data!");
    return KMR_MISSING_STATE;
  }
  ULARGE_INTEGER end;
  end.QuadPart = 0;
  // Seeking to the start and then to the end leaves the stream length in end and the position at
  // the end.
  HRESULT hr = stream_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = stream_->Seek(Offset(0), STREAM_SEEK_END, &end);
  if (FAILED(hr)) {
    KM_TRACE_ERROR(kTag, "pStream->Seek() failed! hr=0x%x", static_cast<uint32_t>(hr));
    return KMR_FAILED;
  }
  // The cap also keeps the length within 32 bits, so the cast below cannot truncate.
  if (end.QuadPart > kMaxEnvelopeStreamSize) {
    KM_TRACE_ERROR(kTag, "Enveloped data length is large! Length:0x%llx", static_cast<unsigned long long>(end.QuadPart));
    return KMR_TOO_LARGE;
  }
  const auto size = static_cast<uint32_t>(end.QuadPart);
  // A null out gets the length and a short buffer its error here; only a buffer of at least size
  // bytes goes on to the read.
  if (const auto answered = CheckOutLength(
          LengthLog{kTag, "Return enveloped data length:0x%x", "Buffer is too small! Request length is:0x%x"}, size,
          out, outLen)) {
    return *answered;
  }
  ULONG read = 0;
  // The size probe left the position at the end, so the stream is rewound before reading.
  hr = stream_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = stream_->Read(out, size, &read);
  // A stream that fails or ends early leaves a cut envelope: not a result.
  if (FAILED(hr) || read != size) {
    KM_TRACE_ERROR(kTag, "pStream->Read() failed! hr=0x%x, read=0x%x, size=0x%x", static_cast<uint32_t>(hr), read, size);
    return KMR_FAILED;
  }
  *outLen = read;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CEnvelopedData::SetEnvelopedStream(IStream* stream) {
  static constexpr const char* kTag = "CEnvelopedData::SetEnvelopedStream";
  KM_TRACE_BEGIN(kTag);
  if (stream == nullptr) {
    KM_TRACE_ERROR(kTag, "pStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Passing the stream already held leaves it and its reference as they are.
  if (stream != stream_.get()) stream_ = velk::ComPtr<IStream>::Retain(stream);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CEnvelopedData::GetEnvelopedStream(IStream** out) const {
  static constexpr const char* kTag = "CEnvelopedData::GetEnvelopedStream";
  KM_TRACE_BEGIN(kTag);
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "ppStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The copy takes a new reference and release hands it to the caller, who owns it from then on;
  // with no stream held, *out is left as it was and the call still succeeds.
  if (stream_) *out = velk::ComPtr<IStream>(stream_).release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CEnvelopedData::GetEnvelopAlg(const uint8_t* key, uint32_t len, uint32_t* alg) {
  static constexpr const char* kTag = "CEnvelopedData::GetEnvelopAlg";
  if (alg == nullptr) {
    KM_TRACE_ERROR(kTag, "pulAlg is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  *alg = 0;
  // *alg is already 0, so every failure below, PKCS#7 included, leaves it 0.
  Classification c{};
  if (const KeyManagerResult res = Classify(kTag, key, len, c); res != KMR_SUCCESS) return res;
  if (c.alg == KMR_INVALID_DATA) return KMR_INVALID_DATA;  // PKCS#7 does not say
  // Raw and SIMPLEBLOB RSA report the same algorithm; these branches only choose the trace text.
  if (c.alg == ENVELOPE_ALG_RSA) {
    KM_TRACE(kTag, "Is a RSA P1 cipher!");
  } else if (c.type == ENVELOPE_SM2_RAW) {
    KM_TRACE(kTag, "Is a SM2 raw cipher!");
  } else {
    KM_TRACE(kTag, "Is a SM2 Normal/DER cipher!");
  }
  *alg = c.alg;
  return KMR_SUCCESS;
}

// Unlike GetEnvelopAlg, a PKCS#7 envelope succeeds here with *type ENVELOPE_P7; both RSA forms and
// SM2 Normal give ENVELOPE_P1.
KeyManagerResult CEnvelopedData::GetEnvelopType(const uint8_t* key, uint32_t len, uint32_t* type) {
  static constexpr const char* kTag = "CEnvelopedData::GetEnvelopType";
  if (type == nullptr) {
    KM_TRACE_ERROR(kTag, "pulType is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  *type = 0;
  Classification c{};
  if (const KeyManagerResult res = Classify(kTag, key, len, c); res != KMR_SUCCESS) return res;
  if (c.alg == ENVELOPE_ALG_SM2 && c.type == ENVELOPE_P1) {
    KM_TRACE(kTag, "Is a SM2 normal cipher!");
  } else if (c.type == ENVELOPE_SM2_DER) {
    KM_TRACE(kTag, "Is a SM2 DER cipher!");
  }
  *type = c.type;
  return KMR_SUCCESS;
}

}  // namespace tessmoor
