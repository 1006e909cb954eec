/*
 * Handles the P1 envelope layout: a 4-byte little-endian length, that many bytes of wrapped
 * session key, then the content. ClassifyEnvelope guesses the wrapping form from that length and
 * the key's first byte. SplitP1Envelope cuts out key and content, and MakeP1EnvelopeHeader writes
 * length and key only.
 */
#include "foundation/crypto/envelope.h"

#include "foundation/crypto/openssl_asn1.h"
#include "foundation/support/trace.h"

#include <algorithm>

namespace tessmoor {
namespace {

constexpr size_t kLengthField = 4;

// The caller has already checked the four bytes. 80 00 00 00 reads as 128.
uint32_t ReadLength(std::span<const uint8_t> envelope) {
  return uint32_t{envelope[0]} | uint32_t{envelope[1]} << 8 | uint32_t{envelope[2]} << 16 |
         uint32_t{envelope[3]} << 24;
}

bool InRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

}  // namespace

KeyManagerResult ClassifyEnvelope(std::span<const uint8_t> envelope, EnvelopeForm& form) {
  static constexpr const char* kTag = "ClassifyEnvelope";
  if (envelope.size() < kLengthField) {
    KM_TRACE_ERROR(kTag, "Envelope is too short! ulLen=0x%zx", envelope.size());
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t length = ReadLength(envelope);
  const bool keyPresent = envelope.size() - kLengthField >= length;
  const std::span<const uint8_t> key = keyPresent ? envelope.subspan(kLengthField, length) : std::span<const uint8_t>();

  // The system writes DER wrapped keys of 24- and 32-byte session keys with
  // lengths that the length rules would take for RSA; parsing decides.
  if (keyPresent && InRange(length, 98, 145) && key[0] == 0x30 && IsSm2CipherDer(key)) {
    // This test comes first, so a 128-byte key that starts with 0x30 and parses as SM2 DER counts
    // as SM2, not RSA raw.
    form = EnvelopeForm::Sm2Der;
  } else if (length == 128 || length == 256) {
    form = EnvelopeForm::RsaRaw;
  } else if (length == 140 || length == 268) {
    form = EnvelopeForm::RsaSimpleBlob;
  } else if (InRange(length, 166, 196)) {
    form = EnvelopeForm::Sm2Raw;
  } else if (InRange(length, 98, 130)) {
    // Lengths 98 to 130 that reach this test: first byte 0x04 means Sm2Normal, anything else
    // Sm2Der without parsing. A missing key falls to Sm2Der and then fails below.
    form = keyPresent && key[0] == 0x04 ? EnvelopeForm::Sm2Normal : EnvelopeForm::Sm2Der;
  } else if (length > 256) {
    form = EnvelopeForm::Pkcs7;
    // Returns before the presence check, so a length such as 300 succeeds even when the envelope
    // is shorter. 268 was already taken above.
    return KMR_SUCCESS;
  } else if (length <= 3) {
    KM_TRACE_ERROR(kTag, "Wrapped key length is wrong! ulLen=0x%x", length);
    return KMR_BAD_ARGUMENT;
  } else {
    KM_TRACE_ERROR(kTag, "Wrapped key length fits no envelope! ulLen=0x%x", length);
    return KMR_INVALID_DATA;
  }
  // Every form except Pkcs7 must have its whole wrapped key inside the envelope.
  if (!keyPresent) {
    KM_TRACE_ERROR(kTag, "Envelope is shorter than its wrapped key! ulLen=0x%x", length);
    return KMR_INVALID_DATA;
  }
  return KMR_SUCCESS;
}

KeyManagerResult SplitP1Envelope(std::span<const uint8_t> envelope, P1EnvelopeParts& parts) {
  if (envelope.size() < kLengthField) return KMR_BAD_ARGUMENT;
  const uint32_t length = ReadLength(envelope);
  // The content part may be empty.
  if (envelope.size() - kLengthField < length) return KMR_INVALID_DATA;
  parts.wrappedKey = envelope.subspan(kLengthField, length);
  parts.content = envelope.subspan(kLengthField + length);
  return KMR_SUCCESS;
}

std::vector<uint8_t> MakeP1EnvelopeHeader(std::span<const uint8_t> wrappedKey) {
  const auto length = static_cast<uint32_t>(wrappedKey.size());
  std::vector<uint8_t> out(kLengthField + wrappedKey.size());
  // Little-endian: 268 is written as 0C 01 00 00.
  for (size_t i = 0; i < kLengthField; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(wrappedKey.begin(), wrappedKey.end(), out.begin() + kLengthField);
  return out;
}

void ReverseBytes(std::span<uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

}  // namespace tessmoor
