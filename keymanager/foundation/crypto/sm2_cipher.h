// SM2 ciphertexts in the key manager's forms. The raw form is the SKF
// cipher blob (ECCCIPHERBLOB of GM/T 0016):
//   0   X, 64 bytes (the 32-byte coordinate in bytes 32 to 63)
//   64  Y, 64 bytes (likewise in 96 to 127)
//   128 HASH (C3), 32 bytes
//   160 CipherLen, u32 little-endian
//   164 Cipher (C2), CipherLen bytes
// The normal form is 0x04 || X (32) || Y (32) || HASH (32) || Cipher.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_SM2_CIPHER_H
#define TESSMOOR_FOUNDATION_CRYPTO_SM2_CIPHER_H

#include "foundation/support/result_codes.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessmoor {

namespace sm2blob {
inline constexpr size_t kX = 0;
inline constexpr size_t kY = 64;
inline constexpr size_t kHash = 128;
inline constexpr size_t kCipherLen = 160;
inline constexpr size_t kCipher = 164;
inline constexpr size_t kCoordinate = 32;
inline constexpr size_t kField = 64;
inline constexpr size_t kHashBytes = 32;

// Reads CipherLen; the blob must hold at least the fixed part.
uint32_t CipherLen(std::span<const uint8_t> blob);
void SetCipherLen(std::span<uint8_t> blob, uint32_t len);
}  // namespace sm2blob

// Fixed part of the normal form (0x04, X, Y, HASH).
inline constexpr size_t kSm2NormalFixed = 97;

class CSM2CipherConvert {
 public:
  // Blob to normal form, CipherLen + 97 bytes, by the two-call convention
  // (*outLen is the capacity of out). A blob shorter than its own CipherLen
  // says is KMR_INVALID_DATA; a CipherLen of 0 KMR_BAD_ARGUMENT.
  static KeyManagerResult Raw2Normal(std::span<const uint8_t> blob, uint8_t* out, uint32_t* outLen);

  // Normal form to blob, with the repairs for peers that wrote a coordinate
  // with a sign byte (114 and 115 bytes). Inputs without room for one cipher
  // byte are KMR_LENGTH_OUT_OF_RANGE; a blob without room for the cipher
  // KMR_BUFFER_TOO_SMALL (nothing is written then).
  static KeyManagerResult Normal2Raw(std::span<const uint8_t> normal, std::span<uint8_t> blob);
};

}  // namespace tessmoor

#endif
