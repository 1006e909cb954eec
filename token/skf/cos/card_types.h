// Values that the card commands carry, in the card's own forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pemberx {

// The card's two identifier bytes of an application.
using AppID = std::array<std::uint8_t, 2>;
// A container on the card: AppID (2), ContainerID (2).
using Ref4 = std::array<std::uint8_t, 4>;
// A session or MAC key on the card: AppID (2), ContainerID (2), KeyID (2).
using KeyRef = std::array<std::uint8_t, 6>;

using Bytes32 = std::span<const std::uint8_t, 32>;

// Parameters of a cipher or MAC operation; sent as AlgID, IVLen, IV,
// PaddingType, FeedBitLen, the 32-bit values little-endian.
struct BlockParam {
  std::uint32_t algId;
  std::span<const std::uint8_t> iv;
  std::uint32_t paddingType;
  std::uint32_t feedBitLen;
};

// An SM2 public key: BitLen (4, little-endian), X (32), Y (32).
struct EccPublicKey {
  std::uint32_t bitLen;
  Bytes32 x;
  Bytes32 y;
};

// An SM2 ciphertext: X (32), Y (32), HASH (32), CipherLen (4,
// little-endian, the size of `cipher`), Cipher.
struct EccCipher {
  Bytes32 x;
  Bytes32 y;
  Bytes32 hash;
  std::span<const std::uint8_t> cipher;
};

// An RSA public key: BitLen (4, little-endian), the significant modulus
// bytes (BitLen/8), the exponent (4) as the card gave it.
struct RsaPublicKey {
  std::uint32_t bitLen;
  std::span<const std::uint8_t> modulus;
  std::span<const std::uint8_t, 4> exponent;
};

// An RSA private key for an operation with a caller key: BitLen (4,
// little-endian) and the five CRT values, BitLen/16 bytes each.
struct RsaCrtKey {
  std::uint32_t bitLen;
  std::span<const std::uint8_t> prime1;
  std::span<const std::uint8_t> prime2;
  std::span<const std::uint8_t> prime1Exponent;
  std::span<const std::uint8_t> prime2Exponent;
  std::span<const std::uint8_t> coefficient;
};

// The fields of an enveloped SM2 key pair that the import command sends.
struct EnvelopedEccKey {
  std::uint32_t symmAlgId;  // the algorithm that enciphered the private key
  std::uint32_t bits;       // the key size
  EccPublicKey publicKey;
  EccCipher wrappedKey;       // the symmetric key, SM2-enciphered for the token
  Bytes32 encryptedPrivateKey;
};

}  // namespace pemberx
