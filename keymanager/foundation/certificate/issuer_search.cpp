/*
 * Turns store contexts into owned X509 objects and searches the user's issuer stores. FindIssuer
 * opens each store in kIssuerStores and offers every candidate issuer to visit; the first accepted
 * candidate is returned. FindVerifiedIssuer accepts only a candidate whose public key verifies the
 * subject's signature.
 */
#include "foundation/certificate/issuer_search.h"

#include "foundation/crypto/sm2_policy.h"

namespace tessmoor {

X509Ptr ToX509(const velk_cert_context* ctx) {
  // The context holds the certificate decoded once, when it was made.
  X509* decoded = velk_cert_x509(ctx);
  // Taking a reference lets the returned X509Ptr own its own share, independent of the context.
  if (decoded == nullptr || X509_up_ref(decoded) != 1) return nullptr;
  return X509Ptr(decoded);
}

CertContextPtr FindIssuer(const velk_cert_context* subject, const std::function<bool(const velk_cert_context*)>& visit,
                          const std::function<void(const char*, uint32_t)>& onStoreMiss) {
  for (const char* name : kIssuerStores) {
    VELK_HCERTSTORE store = velk_cert_open_system_store(name, VELK_CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) {
      if (onStoreMiss) onStoreMiss(name, velk_get_last_error());
      continue;
    }
    const velk_cert_context* candidate = nullptr;
    bool any = false;
    // A rejected candidate is passed back so the search continues after it.
    while ((candidate = velk_cert_find_issuer(store, subject, candidate)) != nullptr) {
      any = true;
      if (visit(candidate)) {
        velk_cert_close_store(store);
        return CertContextPtr(candidate);
      }
    }
    // The error is read before the store is closed. onStoreMiss runs only when a store cannot be
    // opened or yields no candidate at all.
    const uint32_t err = velk_get_last_error();
    velk_cert_close_store(store);
    if (!any && onStoreMiss) onStoreMiss(name, err);
  }
  return nullptr;
}

CertContextPtr FindVerifiedIssuer(const velk_cert_context* subject) {
  X509Ptr cert = ToX509(subject);
  if (!cert) return nullptr;
  return FindIssuer(subject, [&](const velk_cert_context* candidate) {
    X509Ptr issuer = ToX509(candidate);
    return issuer && VerifyCertificateSignature(cert.get(), X509_get0_pubkey(issuer.get())) == KMR_SUCCESS;
  });
}

}  // namespace tessmoor
