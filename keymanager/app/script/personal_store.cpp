// Exact matches in the personal store.
#include "app/script/personal_store.h"

#include <openssl/x509.h>

#include "foundation/certificate/certificate_store.h"
#include "foundation/certificate/issuer_search.h"
#include "foundation/support/protected_mode.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// Closes the store whenever a StorePtr is reset or leaves scope, so every early return below also
// releases it.
struct StoreClose {
  void operator()(velk_cert_store* store) const { velk_cert_close_store(store); }
};
using StorePtr = std::unique_ptr<velk_cert_store, StoreClose>;

// Issuer name and serial number are compared together; if either differs, the certificates are
// treated as different.
bool SameIssuerAndSerial(X509* a, X509* b) {
  return X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b)) == 0 &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0;
}

// A certificate whose public key cannot be read, on either side, counts as different and never as
// equal.
bool SamePublicKey(X509* a, X509* b) {
  const EVP_PKEY* ka = X509_get0_pubkey(a);
  const EVP_PKEY* kb = X509_get0_pubkey(b);
  return ka != nullptr && kb != nullptr && EVP_PKEY_eq(ka, kb) == 1;
}

// The personal store; read-only when asked or inside protected mode.
KeyManagerResult OpenPersonal(bool readOnly, StorePtr& store, const char* tag) {
  uint32_t flags = VELK_CERT_SYSTEM_STORE_CURRENT_USER;
  if (readOnly || IEIsProtectedModeProcess() == 2) flags |= VELK_CERT_STORE_READONLY_FLAG;
  store.reset(velk_cert_open_system_store(kPersonalStore, flags));
  if (!store) {
    // The platform's last error is returned unchanged as the result, so callers see the store's
    // own code.
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(tag, "CertOpenStore() failed! ulRes=0x%x", err);
    return err;
  }
  return KMR_SUCCESS;
}

// The first stored certificate that matches (a new reference), or null.
template <class Match>
const velk_cert_context* FindStored(velk_cert_store* store, Match match) {
  for (const velk_cert_context* ctx = velk_cert_enum(store, nullptr); ctx != nullptr; ctx = velk_cert_enum(store, ctx)) {
    // A stored entry that cannot be converted to X509 is skipped rather than ending the search.
    X509Ptr stored = ToX509(ctx);
    if (stored && match(stored.get())) return ctx;  // the enumeration's reference, handed on
  }
  return nullptr;
}

}  // namespace

KeyManagerResult IsInPersonalStore(const CX509Certificate& certificate, bool& found) {
  static constexpr const char* kTag = "CVELKCertificate::get_IsRegisted";
  found = false;
  // A certificate object with no context fails here, before any store is opened.
  X509Ptr wanted = ToX509(certificate.get_CertContext());
  if (!wanted) return KMR_MISSING_STATE;
  StorePtr store;
  if (const KeyManagerResult res = OpenPersonal(true, store, kTag); res != KMR_SUCCESS) return res;
  // Only issuer and serial decide presence here; the key is not compared.
  const velk_cert_context* hit = FindStored(store.get(), [&](X509* s) { return SameIssuerAndSerial(s, wanted.get()); });
  found = hit != nullptr;
  // Releases the reference FindStored handed over, after found has been set from it.
  velk_cert_free(hit);
  return KMR_SUCCESS;
}

KeyManagerResult RemoveFromPersonalStore(const CX509Certificate& certificate) {
  static constexpr const char* kTag = "CVELKCertificate::UnregistFromIE";
  X509Ptr wanted = ToX509(certificate.get_CertContext());
  if (!wanted) return KMR_MISSING_STATE;
  StorePtr store;
  if (const KeyManagerResult res = OpenPersonal(false, store, kTag); res != KMR_SUCCESS) return res;
  // The key is compared as well, so a stored entry with the same issuer and serial but another key
  // is left in place and reported as not found.
  const velk_cert_context* hit = FindStored(store.get(), [&](X509* s) {
    return SameIssuerAndSerial(s, wanted.get()) && SamePublicKey(s, wanted.get());
  });
  if (hit == nullptr) {
    KM_TRACE_ERROR(kTag, "Can't find this certificate in store!");
    return KMR_CERTIFICATE_NOT_FOUND;
  }
  // Any return other than 1 counts as failure.
  if (velk_cert_delete_from_store(hit) != 1) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertDeleteCertificateFromStore() failed! ulRes=0x%x", err);
    return err;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor::script
