// RSA key pairs as CryptoAPI key blobs, on OpenSSL:
//   PRIVATEKEYBLOB: header, "RSA2", bit length, public exponent, then
//   modulus (n bytes), prime 1, prime 2, exponent 1, exponent 2,
//   coefficient (n/2 each) and private exponent (n), all least significant
//   byte first: 20 + 9 x bits / 16 bytes.
#pragma once

#include "capi/provider.h"
#include "secret_bytes.h"
#include "velk/openssl_owner.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velk::capi {

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// The blob of an RSA key pair whose bit length is a multiple of 16 and
// whose public exponent fits 32 bits; empty otherwise.
std::optional<SecretBytes> PrivateKeyBlobFromKey(const EVP_PKEY* key, ALG_ID algorithm);

// The key pair of a blob exactly as long as its layout; its algorithm in
// *algorithm. Null for anything else, and for numbers that do not make a
// consistent RSA key.
PkeyPtr KeyFromPrivateKeyBlob(std::span<const std::uint8_t> blob, ALG_ID* algorithm);

// The PUBLICKEYBLOB of an RSA key (public or pair) with the given
// algorithm; empty for a key that is not RSA.
std::optional<std::vector<std::uint8_t>> RsaPublicKeyBlobFromKey(const EVP_PKEY* key,
                                                                 ALG_ID algorithm);

// The RSA public key of a PUBLICKEYBLOB; null for anything else.
PkeyPtr RsaKeyFromPublicKeyBlob(std::span<const std::uint8_t> blob, ALG_ID* algorithm);

}  // namespace velk::capi
