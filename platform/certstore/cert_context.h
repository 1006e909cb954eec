// A certificate context: the DER bytes, their parsed form, a reference count
// and the properties, plus where the context came from when a store handed
// it out (so that it can be deleted there and an enumeration can go on).
#ifndef VELK_PLATFORM_CERTSTORE_CERT_CONTEXT_H
#define VELK_PLATFORM_CERTSTORE_CERT_CONTEXT_H

#include "property_list.h"
#include "velk/certstore.h"
#include "velk/openssl_owner.h"

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::cert {

enum class Hive { User, Machine };

// Where a stored certificate lives and how its store was opened.
struct Origin {
  std::uint64_t storeId = 0;  // the handing store's serial number
  std::size_t position = 0;   // index in the store's enumeration list
  Hive hive = Hive::User;
  std::string storeName;  // upper case
  std::string thumbprint;  // upper-case hexadecimal
  bool readOnly = false;
};

std::string ThumbprintHex(std::span<const std::uint8_t> der);

}  // namespace velk::cert

struct velk_cert_context {
  std::atomic<std::uint32_t> refs{1};
  std::vector<std::uint8_t> der;
  velk::OpenSslPtr<X509, X509_free> x509;
  std::optional<velk::cert::Origin> origin;

  mutable std::mutex lock;  // guards keyProv
  std::optional<velk::cert::KeyProvInfo> keyProv;

  // Parsed names and identifiers, fixed at creation.
  std::vector<std::uint8_t> subjectDer;
  std::vector<std::uint8_t> issuerDer;
  std::vector<std::uint8_t> keyIdentifier;       // SKI, else SHA-1 of the key bits
  std::vector<std::uint8_t> authorityKeyId;      // empty when the AKI names none
};

namespace velk::cert {

// A new context (one reference) over the DER, or nullptr when the bytes are
// not exactly one certificate.
velk_cert_context* NewContext(std::span<const std::uint8_t> der);

std::optional<KeyProvInfo> GetKeyProv(const velk_cert_context& ctx);

}  // namespace velk::cert

#endif
