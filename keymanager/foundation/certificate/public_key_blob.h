// PublicKeyBlob: the public-key record certificates and container sessions
// fill for the token libraries (packed, little-endian numbers).
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_PUBLIC_KEY_BLOB_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_PUBLIC_KEY_BLOB_H

#include <cstdint>

namespace tessmoor {

// RSA modulus layouts, chosen by the caller in the layout word.
enum : uint32_t {
  RSA_LAYOUT_CRYPTOAPI = 1,  // little-endian from the first byte (any other input value)
  RSA_LAYOUT_PKCS11 = 2,     // big-endian from the first byte
  RSA_LAYOUT_SKF = 3,        // big-endian, right-aligned
};

#pragma pack(push, 1)
struct RsaPublicKeyPart {
  uint32_t layout;
  uint32_t bitLength;
  uint32_t exponent;
  uint8_t modulus[256];
};

struct Sm2PublicKeyPart {
  uint32_t bitLength;  // 256
  uint8_t x[64];       // right-aligned
  uint8_t y[64];
};

struct PublicKeyBlob {
  uint8_t keyUsage;  // 1 signing, 2 exchange, 0 neither
  uint8_t version;   // 1
  uint16_t reserved;
  uint16_t keyAlgorithm;  // 1 RSA, 2 SM2
  union {
    RsaPublicKeyPart rsa;
    Sm2PublicKeyPart sm2;
  } key;
};
#pragma pack(pop)

static_assert(sizeof(RsaPublicKeyPart) == 268);
static_assert(sizeof(PublicKeyBlob) == 6 + 268);

}  // namespace tessmoor

#endif
