// SM2 with SM3 on the system's OpenSSL 3. OpenSSL 3 takes an empty SM2 user
// identity when none is set; the key manager's peers (tokens, authorities,
// web pages) use the default identity of GM/T 0009, so every SM2 digest-sign
// and digest-verify context, and every SM2-with-SM3 certificate check, gets
// that identity explicitly unless the caller gives one.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_SM2_POLICY_H
#define TESSMOOR_FOUNDATION_CRYPTO_SM2_POLICY_H

#include "foundation/crypto/openssl_owners.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tessmoor {

inline constexpr std::string_view kSm2DefaultUserId = "1234567812345678";

// Loads the "default" and "legacy" providers (single DES, old PFX files)
// and makes sure SM2-with-SM3 is known as a signature algorithm with digest
// SM3 and key SM2. Once per process; true when all of it is in place.
bool InitializeOpenSsl();

// SM2 keys are recognised by their type name: OpenSSL 3 gives SM2 keys
// their own key type.
bool IsSm2Key(const EVP_PKEY* key);

// A digest-sign or digest-verify context with its key context. The key
// context is not freed by the digest context, so both live here; the digest
// context goes first.
struct DigestContext {
  DigestContext() = default;
  DigestContext(DigestContext&&) = default;
  DigestContext& operator=(DigestContext&& other) noexcept {
    mdCtx = std::move(other.mdCtx);  // the old digest context goes before its key context
    pkeyCtx = std::move(other.pkeyCtx);
    return *this;
  }

  EvpPkeyCtxPtr pkeyCtx;
  EvpMdCtxPtr mdCtx;  // declared last: destroyed first
};

// Starts a digest signature (sign) or verification (!sign) with the key and
// digest. For an SM2 key the user identity is userId, or the default
// identity when userId is empty. KMR_BAD_ARGUMENT without key or digest,
// KMR_FAILED when OpenSSL refuses.
KeyManagerResult NewDigestSignContext(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> userId,
                                      DigestContext& out);
KeyManagerResult NewDigestVerifyContext(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> userId,
                                        DigestContext& out);

// Gives a certificate signed with SM2-with-SM3 the default identity for the
// check of its signature, unless it already has one. Other certificates are
// left alone. False when the identity could not be set.
bool ApplySm2DefaultId(X509* cert);

// Checks a certificate's signature with the issuer's key (the default
// identity applied first): KMR_SUCCESS, KMR_CERTIFICATE_SIGNATURE_INVALID,
// or KMR_BAD_ARGUMENT without certificate or key.
KeyManagerResult VerifyCertificateSignature(X509* cert, EVP_PKEY* issuerKey);

}  // namespace tessmoor

#endif
