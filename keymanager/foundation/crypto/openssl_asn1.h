// DER forms of SM2 ciphertexts and signatures:
//   cipher:    SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash (32), OCTET STRING cipher }
//   signature: SEQUENCE { INTEGER r, INTEGER s }
#ifndef TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_ASN1_H
#define TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_ASN1_H

#include "foundation/crypto/sm2_signature.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

class COpenSSLASN1 {
 public:
  // Blob (raw form) to DER, from the last 32 bytes of X and Y. A blob
  // shorter than its CipherLen says is KMR_INVALID_DATA; CipherLen 0 or no
  // blob KMR_BAD_ARGUMENT.
  static KeyManagerResult i2d_SM2Cipher(std::span<const uint8_t> blob, std::vector<uint8_t>& der);

  // DER to blob. The whole input must be the one SEQUENCE; x and y 1 to 64
  // bytes (stored right-aligned), hash exactly 32, cipher at least 1 byte.
  // Anything else is KMR_ASN1_FAILED; a blob without room for the cipher
  // KMR_BUFFER_TOO_SMALL.
  static KeyManagerResult d2i_SM2Cipher(std::span<const uint8_t> der, std::span<uint8_t> blob);

  // Signature blob to DER: bit length 256 or 512 (else KMR_BAD_ARGUMENT),
  // bit length / 8 bytes from the end of r and of s.
  static KeyManagerResult i2d_SM2Signature(const Sm2SignatureBlob& sig, std::vector<uint8_t>& der);

  // DER to the blob's r and s (right-aligned, 1 to 64 bytes each); the bit
  // length is left as the caller set it.
  static KeyManagerResult d2i_SM2Signature(std::span<const uint8_t> der, Sm2SignatureBlob& sig);
};

// Whether the bytes are exactly one DER SM2 ciphertext, nothing before or
// after it.
bool IsSm2CipherDer(std::span<const uint8_t> der);

}  // namespace tessmoor

#endif
