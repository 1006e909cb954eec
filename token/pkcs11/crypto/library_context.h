// Halvex's own OpenSSL library context, with OpenSSL's default provider
// only: the module's software cryptography (RSA, AES, SM3, the PIN hashes,
// random bytes) never runs on the providers or the configuration of the
// program that loaded it, which may be OpenSSL itself with Halvex behind
// its pkcs11 engine or provider.
#pragma once

#include <openssl/types.h>

#include "velk/openssl_owner.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace halvex {

// The context, made on first use and kept for the life of the process:
// OpenSSL keeps per-thread state of a context (its random generators) that
// each thread frees when it ends, so a context freed while a caller's
// threads live would be used after it went. Null when OpenSSL cannot make it.
OSSL_LIB_CTX* cryptoContext();

using MdPtr = velk::OpenSslPtr<EVP_MD, EVP_MD_free>;
using CipherPtr = velk::OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using MdCtxPtr = velk::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = velk::OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// True once the process exits: an exit handler registered with the context
// (so run before OpenSSL's own clean-up) says so. A software key or key
// context may hold an engine the host program made its default (OpenSSL's
// pkcs11 engine does), and freeing it after OpenSSL's clean-up would use
// what that clean-up freed: from then on such objects are left to the end
// of the process.
bool cryptoShutDown();

// A digest or cipher of the context by name ("SHA256", "SM3",
// "AES-128-ECB"); empty when the context has none.
MdPtr fetchDigest(const char* name);
CipherPtr fetchCipher(const char* name);

// The digest `name` of the parts joined, into `out` (its length at least
// the digest's); false when it cannot run.
bool digestOf(const char* name, std::initializer_list<std::span<const uint8_t>> parts,
              std::span<uint8_t> out);

// PBKDF2 with HMAC over the digest `name`, filling `out`.
bool pbkdf2(const char* name, std::span<const uint8_t> password, std::span<const uint8_t> salt,
            unsigned iterations, std::span<uint8_t> out);

// Random bytes of the context's generator; false when it fails.
bool randomBytes(std::span<uint8_t> out);

// Mixes a caller's seed into the context's generator (a reseed of its
// primary generator, which draws fresh entropy besides, with the seed's
// SHA-512 digest as additional input); false when it cannot.
bool seedRandom(std::span<const uint8_t> seed);

}  // namespace halvex
