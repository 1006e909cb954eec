// COpenSSLKey: one key held in software, and encryption and decryption of a
// buffer with it through OpenSSL. A symmetric key is its raw bytes; an RSA
// key the PKCS#1 RSAPublicKey or RSAPrivateKey DER; an SM2 public key the
// point 0x04 || X || Y, an SM2 private key the ECPrivateKey DER.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_KEY_H
#define TESSMOOR_FOUNDATION_CRYPTO_OPENSSL_KEY_H

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>

namespace tessmoor {

// Key types.
enum : uint32_t {
  KEY_TYPE_SYMMETRIC = 1,
  KEY_TYPE_PUBLIC = 2,
  KEY_TYPE_PRIVATE = 3,
};
// Public-key algorithms of a key pair.
enum : uint32_t {
  KEY_ALG_RSA = 1,
  KEY_ALG_SM2 = 2,
};

// The key length of a symmetric algorithm OpenSSL offers; 0 for any other
// value (SM1 included).
uint32_t SymmetricKeyLength(SymmetricAlgorithmId alg);

class COpenSSLKey {
 public:
  COpenSSLKey() = default;
  COpenSSLKey(const COpenSSLKey&) = delete;
  COpenSSLKey& operator=(const COpenSSLKey&) = delete;

  // Random key bytes for alg, by the two-call convention.
  static KeyManagerResult generateSymmKey(uint32_t alg, uint8_t* buf, uint32_t* len);

  // Replaces the held key with a copy of the bytes; alg and type are stored
  // as given and checked when the key is used.
  KeyManagerResult importKey(uint32_t alg, uint32_t keyType, const uint8_t* key, uint32_t len);
  // The public key of a certificate (keyType must be KEY_TYPE_PUBLIC).
  KeyManagerResult importKeyFromCert(uint32_t keyType, const uint8_t* certDer, uint32_t len);

  // Two-call convention on out/outLen. Symmetric keys need input +
  // key length bytes to encrypt, public keys input + 256; decryption needs
  // the input length.
  KeyManagerResult encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);
  KeyManagerResult decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);

  uint32_t algorithm() const { return keyAlg_; }
  uint32_t keyType() const { return keyType_; }
  std::span<const uint8_t> keyBytes() const { return key_.span(); }

 private:
  KeyManagerResult EncDec(bool encrypt, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);
  KeyManagerResult _symm_enc_dec(bool encrypt, std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen);
  KeyManagerResult _asymm_enc_dec(bool encrypt, std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen);

  bool padding_ = true;
  uint32_t keyAlg_ = 0;
  uint32_t keyType_ = 0;
  uint8_t iv_[64] = {};
  SecureBytes key_;
};

}  // namespace tessmoor

#endif
