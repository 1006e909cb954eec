// The key manager's in-memory form of an SM2 signature (r, s).
#ifndef TESSMOOR_FOUNDATION_CRYPTO_SM2_SIGNATURE_H
#define TESSMOOR_FOUNDATION_CRYPTO_SM2_SIGNATURE_H

#include <array>
#include <cstdint>

namespace tessmoor {

// bit length: 256 (512 accepted); r and s right-aligned, the value in the
// last bitLength / 8 bytes of each field.
struct Sm2SignatureBlob {
  uint32_t bitLength = 256;
  std::array<uint8_t, 64> r{};
  std::array<uint8_t, 64> s{};
};

}  // namespace tessmoor

#endif
