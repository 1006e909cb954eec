// CCertificateStore: the current user's certificate stores, above all the
// personal store "My", where the key manager registers token certificates
// and finds software certificates. Inside the browser's protected mode the
// personal store is opened read-only.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_CERTIFICATE_STORE_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_CERTIFICATE_STORE_H

#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/result_codes.h"
#include "velk/certstore.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessmoor {

// Store kinds of Open.
enum : uint32_t {
  CERT_STORE_KIND_READ_ONLY = 1,   // the user's system store, read-only
  CERT_STORE_KIND_READ_WRITE = 2,  // the user's system store
};

inline constexpr const char* kPersonalStore = "My";

class CCertificateStore {
 public:
  CCertificateStore() = default;
  CCertificateStore(const CCertificateStore&) = delete;
  CCertificateStore& operator=(const CCertificateStore&) = delete;

  // The personal store: read-only in protected mode, else read-write.
  KeyManagerResult Open();
  // The named store of the given kind; an open store is closed first.
  KeyManagerResult Open(uint32_t kind, const char* storeName);
  KeyManagerResult Close();

  // Appends the store's certificates that pass the filters (0 or an empty
  // or null text: no filter), each a new object owned by the caller and
  // carrying the provider and container of its key-provider property.
  KeyManagerResult GetCertificateList(uint32_t keyType, uint32_t keyUsage, const char16_t* issuer,
                                      const char16_t* provider, std::vector<std::unique_ptr<CX509Certificate>>& out);
  // The first certificate whose serial number (hexadecimal, any case)
  // equals serialNumber, or null.
  std::unique_ptr<CX509Certificate> FindCertificateBySN(const char16_t* serialNumber);
  // Adds the certificate with its properties, replacing a stored copy.
  KeyManagerResult AddCertificate(const CX509Certificate* cert);
  // Deletes the first stored certificate with the same public key.
  KeyManagerResult RemoveCeriticate(const CX509Certificate* cert);

 private:
  struct StoreClose {
    void operator()(velk_cert_store* store) const { velk_cert_close_store(store); }
  };
  using StorePtr = std::unique_ptr<velk_cert_store, StoreClose>;

  // Opens the personal store when none is open.
  KeyManagerResult Ensure(const char* tag);

  StorePtr store_;
};

}  // namespace tessmoor

#endif
