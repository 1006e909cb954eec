// OpenSSL used as the outside reference of the tests: SM2 keys, SM2
// encryption and decryption, plain digest signatures.
#ifndef TESSMOOR_CRYPTO_TESTS_OPENSSL_HELPERS_H
#define TESSMOOR_CRYPTO_TESTS_OPENSSL_HELPERS_H

#include "foundation/crypto/openssl_owners.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string_view>
#include <vector>

namespace tessmoor::testing_openssl {

// Generates a fresh SM2 key pair with OpenSSL's defaults, or returns null if any step fails.
inline EvpPkeyPtr NewSm2Key() {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

// Makes the first call to learn the largest size and the second to encrypt, then trims the buffer.
// The result is OpenSSL's default DER ciphertext, whose length varies from call to call.
inline std::vector<uint8_t> Sm2Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) != 1) return {};
  out.resize(len);
  return out;
}

// Same two-call pattern as Sm2Encrypt, in reverse; it returns empty on any failure, including a
// damaged ciphertext.
inline std::vector<uint8_t> Sm2Decrypt(EVP_PKEY* key, std::span<const uint8_t> der) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) return {};
  out.resize(len);
  return out;
}

// A digest signature or verification done with OpenSSL alone; the SM2
// identity is set only when id is non-null.
inline std::vector<uint8_t> PlainSign(EVP_PKEY* key, std::span<const uint8_t> data, const std::string_view* id) {
  // The key context is handed to the digest context only when an identity is set. Without one,
  // EVP_DigestSignInit makes its own context from key.
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (id != nullptr) {
    if (EVP_PKEY_CTX_set1_id(pctx.get(), id->data(), id->size()) != 1) return {};
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  }
  // The digest is always SM3, whatever the key type.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return {};
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) != 1) return {};
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
  sig.resize(len);
  // md refers to pctx without owning it, and pctx was declared later and so would be freed first;
  // freeing md here keeps it from outliving pctx.
  md.reset();
  return sig;
}

// Mirrors PlainSign, with the same identity handling and the same teardown order.
inline bool PlainVerify(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> sig,
                        const std::string_view* id) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (id != nullptr) {
    if (EVP_PKEY_CTX_set1_id(pctx.get(), id->data(), id->size()) != 1) return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  }
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return false;
  const bool ok = EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  md.reset();
  return ok;
}

}  // namespace tessmoor::testing_openssl

#endif
