// COpenSSLMsgHash: MD5, SHA-1, SHA-256 or SM3 over streamed data. For SM3
// it can first take the SM2 Z value of a public key and user identity
// (GM/T 0003.2), so that the result is the digest an SM2 signature covers:
// SM3(Z || message).
#ifndef TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_MSG_HASH_H
#define TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_MSG_HASH_H

#include "foundation/crypto/openssl_owners.h"
#include "foundation/support/result_codes.h"

#include <array>
#include <cstdint>
#include <span>

namespace tessmoor {

// ENTL holds the identity's bit length in 16 bits.
inline constexpr size_t kSm2MaxUserIdLength = 8191;
inline constexpr size_t kSm2CoordinateLength = 32;

class COpenSSLMsgHash {
 public:
  COpenSSLMsgHash() = default;
  COpenSSLMsgHash(const COpenSSLMsgHash&) = delete;
  COpenSSLMsgHash& operator=(const COpenSSLMsgHash&) = delete;

  // Set by the creator before Init: prefix SM3 digests with Z over this
  // public key.
  void set_UseZ(bool useZ) { useZ_ = useZ; }
  void set_PublicKey(std::span<const uint8_t, kSm2CoordinateLength> x, std::span<const uint8_t, kSm2CoordinateLength> y);

  // digest: exactly one of 0x200 MD5, 0x400 SHA-1, 0x800 SHA-256, 0x4000
  // SM3. userId is needed for SM3 with Z and ignored otherwise.
  KeyManagerResult Init(uint32_t digest, std::span<const uint8_t> userId);
  KeyManagerResult Update(std::span<const uint8_t> data);
  // Two-call convention: without out the digest length, the digest still
  // running; with a buffer the digest, and the operation ends.
  KeyManagerResult Final(uint8_t* out, uint32_t* outLen);

  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for the public
  // key set above.
  KeyManagerResult _gm_sm3_getZ(std::span<const uint8_t> userId, std::span<uint8_t, 32> z) const;

 private:
  EvpMdCtxPtr ctx_;
  bool useZ_ = false;
  uint32_t digestLen_ = 0;
  std::array<uint8_t, kSm2CoordinateLength> x_{};
  std::array<uint8_t, kSm2CoordinateLength> y_{};
};

}  // namespace tessmoor

#endif
