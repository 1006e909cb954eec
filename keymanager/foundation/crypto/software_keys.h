// Public-key objects for the software cryptography on OpenSSL 3: keys built
// from the key manager's byte forms, certificate keys, and one-shot public-
// key encryption and decryption with OpenSSL's defaults (RSA PKCS#1 v1.5,
// SM2 of GM/T 0003.4 with SM3 and DER ciphertexts).
#ifndef TESSMOOR_FOUNDATION_CRYPTO_SOFTWARE_KEYS_H
#define TESSMOOR_FOUNDATION_CRYPTO_SOFTWARE_KEYS_H

#include "foundation/crypto/openssl_owners.h"
#include "foundation/crypto/secure_bytes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

// PKCS#1 RSAPublicKey or RSAPrivateKey DER; null when it does not parse to
// its end.
EvpPkeyPtr RsaPublicKeyFromDer(std::span<const uint8_t> der);
EvpPkeyPtr RsaPrivateKeyFromDer(std::span<const uint8_t> der);
// The uncompressed point 0x04 || X || Y on the SM2 curve; null when it is
// not one.
EvpPkeyPtr Sm2PublicKeyFromPoint(std::span<const uint8_t> point);
// ECPrivateKey DER on the SM2 curve.
EvpPkeyPtr Sm2PrivateKeyFromDer(std::span<const uint8_t> der);

// A DER certificate; null when it does not decode.
X509Ptr DecodeCertificate(std::span<const uint8_t> der);
// A certificate's public key. An EC key on the SM2 curve comes back as an
// SM2 key, which is what OpenSSL 3 calls SM2 operations on.
EvpPkeyPtr CertificatePublicKey(X509* cert);

bool IsRsaKey(const EVP_PKEY* key);
// EC keys of any curve and SM2 keys.
bool IsEcOrSm2Key(const EVP_PKEY* key);

// The RSA public key as RSAPublicKey DER; empty on failure.
std::vector<uint8_t> RsaPublicKeyDer(EVP_PKEY* key);
// The EC or SM2 public key as 0x04 || X || Y; empty on failure.
std::vector<uint8_t> EcPublicPoint(EVP_PKEY* key);

// Public-key encryption with the key; false when OpenSSL refuses.
bool PkeyEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::vector<uint8_t>& out);
// Decryption; the plaintext is key material and kept in wiped memory.
bool PkeyDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, SecureBytes& out);

}  // namespace tessmoor

#endif
