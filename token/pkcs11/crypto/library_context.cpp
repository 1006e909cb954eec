// The module's OpenSSL library context.
#include "library_context.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "velk/immortal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace halvex {
namespace {

// Never freed (see cryptoContext); a destructor would also run after
// OpenSSL's own clean-up at exit.
struct Context {
  std::mutex mutex;
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* provider = nullptr;
  std::atomic<bool> exiting{false};
};
Context& context() {
  static velk::Immortal<Context> c;
  return c.value;
}

void markExit() { context().exiting = true; }

}  // namespace

OSSL_LIB_CTX* cryptoContext() {
  Context& c = context();
  std::lock_guard lock(c.mutex);
  if (c.ctx != nullptr) return c.ctx;
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return nullptr;
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx, "default");
  if (provider == nullptr) {
    OSSL_LIB_CTX_free(ctx);
    return nullptr;
  }
  c.ctx = ctx;
  c.provider = provider;
  // OpenSSL registered its clean-up when it started (at the latest just
  // now): this handler is registered after it, so it runs before it.
  std::atexit(markExit);
  return ctx;
}

bool cryptoShutDown() { return context().exiting.load(); }

MdPtr fetchDigest(const char* name) {
  OSSL_LIB_CTX* ctx = cryptoContext();
  return MdPtr(ctx == nullptr ? nullptr : EVP_MD_fetch(ctx, name, nullptr));
}

CipherPtr fetchCipher(const char* name) {
  OSSL_LIB_CTX* ctx = cryptoContext();
  return CipherPtr(ctx == nullptr ? nullptr : EVP_CIPHER_fetch(ctx, name, nullptr));
}

bool digestOf(const char* name, std::initializer_list<std::span<const uint8_t>> parts,
              std::span<uint8_t> out) {
  const MdPtr md = fetchDigest(name);
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!md || !ctx || out.size() < static_cast<size_t>(EVP_MD_get_size(md.get())) ||
      EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    return false;
  }
  for (const auto& part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  unsigned length = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1;
}

bool pbkdf2(const char* name, std::span<const uint8_t> password, std::span<const uint8_t> salt,
            unsigned iterations, std::span<uint8_t> out) {
  OSSL_LIB_CTX* ctx = cryptoContext();
  if (ctx == nullptr) return false;
  const velk::OpenSslPtr<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(ctx, OSSL_KDF_NAME_PBKDF2, nullptr));
  const velk::OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) return false;
  uint64_t iter = iterations;
  // As PKCS5_PBKDF2_HMAC: without the SP 800-132 lower bounds (mode 1).
  int pkcs5Mode = 1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5Mode),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) == 1;
}

bool randomBytes(std::span<uint8_t> out) {
  OSSL_LIB_CTX* ctx = cryptoContext();
  while (ctx != nullptr && !out.empty()) {
    const size_t part = std::min<size_t>(out.size(), 1 << 20);
    if (RAND_bytes_ex(ctx, out.data(), part, 0) != 1) return false;
    out = out.subspan(part);
  }
  return ctx != nullptr;
}

bool seedRandom(std::span<const uint8_t> seed) {
  OSSL_LIB_CTX* ctx = cryptoContext();
  EVP_RAND_CTX* primary = ctx == nullptr ? nullptr : RAND_get0_primary(ctx);
  // The digest puts a seed of any length in with one reseed; the public and
  // private generators of every thread reseed from the primary at their
  // next use.
  uint8_t digest[64];
  const bool ok = primary != nullptr && digestOf("SHA512", {seed}, digest) &&
                  EVP_RAND_reseed(primary, 0, nullptr, 0, digest, sizeof digest) == 1;
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

}  // namespace halvex
