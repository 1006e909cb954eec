// The host key records: RSA and SM2 keys as the cryptographic layer keeps
// them, every number big-endian and right-aligned in its field. The
// private records wipe themselves when they go.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace halvex {

struct RsaPublicKey {
  uint32_t bits = 0;  // 0: no key material
  std::array<uint8_t, 256> modulus{};
  std::array<uint8_t, 256> publicExponent{};
};

struct RsaPrivateKey {
  uint32_t bits = 0;
  std::array<uint8_t, 256> modulus{};
  std::array<uint8_t, 256> publicExponent{};
  std::array<uint8_t, 256> privateExponent{};
  std::array<uint8_t, 128> prime1{};
  std::array<uint8_t, 128> prime2{};
  std::array<uint8_t, 128> exponent1{};
  std::array<uint8_t, 128> exponent2{};
  std::array<uint8_t, 128> coefficient{};

  RsaPrivateKey() = default;
  RsaPrivateKey(const RsaPrivateKey&) = default;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = default;
  ~RsaPrivateKey() { OPENSSL_cleanse(this, sizeof *this); }
};

struct Sm2PublicKey {
  uint32_t bits = 0;
  std::array<uint8_t, 32> x{};
  std::array<uint8_t, 32> y{};
};

struct Sm2PrivateKey {
  uint32_t bits = 0;
  std::array<uint8_t, 32> d{};

  Sm2PrivateKey() = default;
  Sm2PrivateKey(const Sm2PrivateKey&) = default;
  Sm2PrivateKey& operator=(const Sm2PrivateKey&) = default;
  ~Sm2PrivateKey() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace halvex
