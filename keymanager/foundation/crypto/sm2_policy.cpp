/*
 * Sets up OpenSSL 3 once per process and builds SM2-aware digest contexts and certificate checks.
 * InitializeOpenSsl loads the default and legacy providers and registers SM2-with-SM3; each other
 * entry point calls it first. NewDigestContext serves both the sign and the verify builder and
 * gives SM2 keys their identity through a key context attached before the Init call. The
 * certificate check puts the default identity on a duplicate when the certificate carries none.
 */
#include "foundation/crypto/sm2_policy.h"

#include "foundation/support/trace.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

namespace tessmoor {
namespace {

bool EnsureSm2SignatureAlgorithm() {
  int md = NID_undef;
  int pkey = NID_undef;
  // An existing registration counts only when it pairs SM3 with SM2. A different pairing gives
  // false and is not replaced.
  if (OBJ_find_sigid_algs(NID_SM2_with_SM3, &md, &pkey) == 1) return md == NID_sm3 && pkey == NID_sm2;
  return OBJ_add_sigid(NID_SM2_with_SM3, NID_sm3, NID_sm2) == 1;
}

// An empty userId means the default identity. Any other bytes are used exactly as given.
std::span<const uint8_t> IdBytes(std::span<const uint8_t> userId) {
  if (!userId.empty()) return userId;
  return {reinterpret_cast<const uint8_t*>(kSm2DefaultUserId.data()), kSm2DefaultUserId.size()};
}

KeyManagerResult NewDigestContext(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> userId, bool sign,
                                  DigestContext& out) {
  const char* tag = sign ? "NewDigestSignContext" : "NewDigestVerifyContext";
  if (key == nullptr || md == nullptr) {
    KM_TRACE_ERROR(tag, "Key or digest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  InitializeOpenSsl();
  DigestContext ctx;
  ctx.mdCtx.reset(EVP_MD_CTX_new());
  if (!ctx.mdCtx) return KMR_FAILED;
  // Only SM2 keys get a key context made here. For other keys the Init call below creates its own
  // key context.
  if (IsSm2Key(key)) {
    ctx.pkeyCtx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const std::span<const uint8_t> id = IdBytes(userId);
    if (!ctx.pkeyCtx || EVP_PKEY_CTX_set1_id(ctx.pkeyCtx.get(), id.data(), id.size()) <= 0) {
      KM_TRACE_ERROR(tag, "EVP_PKEY_CTX_set1_id() failed!");
      return KMR_FAILED;
    }
    // The digest context only borrows the key context. DigestContext keeps both, and its field
    // order frees mdCtx first.
    EVP_MD_CTX_set_pkey_ctx(ctx.mdCtx.get(), ctx.pkeyCtx.get());
  }
  // The key context set above is the one Init works on, so the identity given to it is the one
  // used for SM2.
  const int rc = sign ? EVP_DigestSignInit(ctx.mdCtx.get(), nullptr, md, nullptr, key)
                      : EVP_DigestVerifyInit(ctx.mdCtx.get(), nullptr, md, nullptr, key);
  if (rc != 1) {
    KM_TRACE_ERROR(tag, sign ? "EVP_DigestSignInit() failed!" : "EVP_DigestVerifyInit() failed!");
    return KMR_FAILED;
  }
  // out is replaced only on success. On any earlier return the partly built ctx frees itself here.
  out = std::move(ctx);
  return KMR_SUCCESS;
}


// The providers the key manager loads, unloaded at exit. The holder is made
// after OpenSSL has initialised, so its destructor runs before OpenSSL's own
// exit handler.
struct LoadedProviders {
  LoadedProviders()
      : defaultProvider(OSSL_PROVIDER_load(nullptr, "default")), legacyProvider(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  ~LoadedProviders() {
    if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
  }
  LoadedProviders(const LoadedProviders&) = delete;
  LoadedProviders& operator=(const LoadedProviders&) = delete;

  OSSL_PROVIDER* defaultProvider;
  OSSL_PROVIDER* legacyProvider;
};

}  // namespace

bool InitializeOpenSsl() {
  // A function-local static initialised by a lambda runs once, even with concurrent callers. Its
  // result is cached, so a failed setup is never retried.
  static const bool ready = [] {
    // Once a provider is loaded explicitly the default one is not loaded on
    // its own, so both are named.
    OPENSSL_init_crypto(0, nullptr);
    static const LoadedProviders providers;
    if (providers.legacyProvider == nullptr) {
      KM_TRACE_ERROR("InitializeOpenSsl", "OSSL_PROVIDER_load(legacy) failed!");
    }
    // Readiness needs both providers and the algorithm registration. Only a failed legacy load is
    // traced here.
    return providers.defaultProvider != nullptr && providers.legacyProvider != nullptr &&
           EnsureSm2SignatureAlgorithm();
  }();
  return ready;
}

bool IsSm2Key(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "SM2") == 1; }

KeyManagerResult NewDigestSignContext(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> userId,
                                      DigestContext& out) {
  return NewDigestContext(key, md, userId, true, out);
}

KeyManagerResult NewDigestVerifyContext(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> userId,
                                        DigestContext& out) {
  return NewDigestContext(key, md, userId, false, out);
}

bool ApplySm2DefaultId(X509* cert) {
  if (cert == nullptr) return false;
  // Non-SM2 certificates and those that already have an identity need nothing, so they return
  // true. False comes only from a failed allocation or string set.
  if (X509_get_signature_nid(cert) != NID_SM2_with_SM3 || X509_get0_distinguishing_id(cert) != nullptr) return true;
  Asn1OctetStringPtr id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(kSm2DefaultUserId.data()),
                                   static_cast<int>(kSm2DefaultUserId.size())) != 1) {
    return false;
  }
  // set0 hands ownership of id to the certificate, so the owner releases it instead of freeing it.
  X509_set0_distinguishing_id(cert, id.release());
  return true;
}

KeyManagerResult VerifyCertificateSignature(X509* cert, EVP_PKEY* issuerKey) {
  if (cert == nullptr || issuerKey == nullptr) return KMR_BAD_ARGUMENT;
  InitializeOpenSsl();
  // The certificate may be the one decoded copy every holder shares: the
  // default identity goes on a private copy, never on it.
  X509Ptr own;
  // The same test as in ApplySm2DefaultId, so a duplicate is made only when the identity would
  // actually be added. X509_verify returns 1 only for a good signature; any other value becomes
  // KMR_CERTIFICATE_SIGNATURE_INVALID.
  if (X509_get_signature_nid(cert) == NID_SM2_with_SM3 && X509_get0_distinguishing_id(cert) == nullptr) {
    own.reset(X509_dup(cert));
    if (!own || !ApplySm2DefaultId(own.get())) return KMR_FAILED;
    cert = own.get();
  }
  return X509_verify(cert, issuerKey) == 1 ? KMR_SUCCESS : KMR_CERTIFICATE_SIGNATURE_INVALID;
}

}  // namespace tessmoor
