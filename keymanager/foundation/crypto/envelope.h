// The key manager's own envelope (P1): u32 little-endian L, the wrapped
// session key (L bytes), then the content encrypted with the session key.
// Readers tell the forms apart by L and the wrapped key's first byte.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_ENVELOPE_H
#define TESSMOOR_FOUNDATION_CRYPTO_ENVELOPE_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

// The envelope type argument of the scripting methods.
enum EnvelopeType : uint32_t {
  ENVELOPE_P1 = 1,
  ENVELOPE_P7 = 2,
  ENVELOPE_SM2_RAW = 3,
  ENVELOPE_SM2_DER = 4,
};

enum class EnvelopeForm {
  RsaRaw,         // reversed PKCS#1 v1.5 ciphertext, L 128 or 256
  RsaSimpleBlob,  // CryptoAPI SIMPLEBLOB header + reversed ciphertext, L 140 or 268
  Sm2Normal,      // 0x04 || X || Y || C3 || C2
  Sm2Der,         // DER SEQUENCE { x, y, hash, cipher }
  Sm2Raw,         // SKF cipher blob, L 166 to 196
  Pkcs7,          // PKCS#7 enveloped data; not a P1 envelope
};

inline constexpr size_t kSimpleBlobHeaderSize = 12;

// Classifies an envelope. A wrapped key of 98 to 145 bytes that is exactly
// one DER SM2 ciphertext is the DER form whatever its length says otherwise.
// An envelope shorter than 4 bytes or with L of 0 to 3 is KMR_BAD_ARGUMENT;
// an L that fits no form, or a P1 envelope shorter than its wrapped key,
// KMR_INVALID_DATA.
KeyManagerResult ClassifyEnvelope(std::span<const uint8_t> envelope, EnvelopeForm& form);

struct P1EnvelopeParts {
  std::span<const uint8_t> wrappedKey;
  std::span<const uint8_t> content;
};

// Splits a P1 envelope; KMR_INVALID_DATA when it is shorter than its header
// says.
KeyManagerResult SplitP1Envelope(std::span<const uint8_t> envelope, P1EnvelopeParts& parts);

// The envelope's head: L and the wrapped key. The encrypted content follows.
std::vector<uint8_t> MakeP1EnvelopeHeader(std::span<const uint8_t> wrappedKey);

// RSA outputs are big-endian; CryptoAPI blobs and the raw RSA form hold them
// least significant byte first.
void ReverseBytes(std::span<uint8_t> bytes);

}  // namespace tessmoor

#endif
