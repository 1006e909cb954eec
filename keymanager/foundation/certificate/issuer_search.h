// Finding a certificate's issuer in the system stores "MY", "CA", "ROOT"
// and "SPC", in this order, as the chain check and the CRL cache do.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_ISSUER_SEARCH_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_ISSUER_SEARCH_H

#include "foundation/crypto/openssl_owners.h"
#include "velk/certstore.h"

#include <functional>
#include <memory>

namespace tessmoor {

struct CertContextFree {
  void operator()(const velk_cert_context* ctx) const { velk_cert_free(ctx); }
};
using CertContextPtr = std::unique_ptr<const velk_cert_context, CertContextFree>;

inline constexpr const char* kIssuerStores[] = {"MY", "CA", "ROOT", "SPC"};

// Calls visit with each issuer candidate of subject, store by store, until
// visit returns true; that candidate is returned (nullptr when none).
// onStoreMiss, when given, hears of a store that could not be opened or
// held no candidate (store name, error).
CertContextPtr FindIssuer(const velk_cert_context* subject, const std::function<bool(const velk_cert_context*)>& visit,
                          const std::function<void(const char*, uint32_t)>& onStoreMiss = {});

// The certificate's X509 form (a new object).
X509Ptr ToX509(const velk_cert_context* ctx);

// The issuer whose key verifies subject's signature (SM2 with the default
// identity), or nullptr.
CertContextPtr FindVerifiedIssuer(const velk_cert_context* subject);

}  // namespace tessmoor

#endif
