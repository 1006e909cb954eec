// CX509Certificate: the key manager's one certificate class, over a context
// of the certificate-store stand-in. It answers what the rest of the key
// manager asks of a certificate (encoding, serial number, names, key, usage,
// digest, validity, extensions, provider and container) and checks it (time,
// chain to the authority's keys, revocation).
//
// Text outputs are UTF-16 with lengths in characters; a null buffer asks for
// the length. A buffer shorter than what is written gives
// KMR_BUFFER_TOO_SMALL with the length needed.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_X509_CERTIFICATE_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_X509_CERTIFICATE_H

#include "foundation/certificate/crl_cache.h"
#include "foundation/certificate/issuer_search.h"
#include "foundation/certificate/public_key_blob.h"
#include "foundation/certificate/x509_extensions.h"
#include "foundation/support/result_codes.h"
#include "velk/certstore.h"

#include <cstdint>
#include <string>

namespace tessmoor {

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

// get_ValidType flags and status bits.
enum : uint32_t {
  CERT_CHECK_TIME = 0x1,
  CERT_CHECK_CHAIN = 0x2,
  CERT_CHECK_CRL = 0x4,

  CERT_STATUS_NOT_YET_VALID = 0x1,
  CERT_STATUS_EXPIRED = 0x2,
  CERT_STATUS_REVOKED = 0x4,
  CERT_STATUS_BAD_SIGNATURE = 0x8,
  CERT_STATUS_UNTRUSTED_ISSUER = 0x10,
  CERT_STATUS_NO_ISSUER = 0x20,
  CERT_STATUS_REVOCATION_UNKNOWN = 0x40,
};

enum : uint32_t {
  CERT_SOURCE_TOKEN = 1,
  CERT_SOURCE_STORE = 2,
};

inline constexpr size_t kMaxProviderName = 127;

class CX509Certificate {
 public:
  CX509Certificate() = default;
  CX509Certificate(const CX509Certificate&) = delete;
  CX509Certificate& operator=(const CX509Certificate&) = delete;

  KeyManagerResult FromBuffer(const uint8_t* der, uint32_t length);
  KeyManagerResult ToBuffer(uint8_t* out, uint32_t* length) const;
  // Takes a reference to an existing context (a store's certificate, its
  // properties included).
  KeyManagerResult FromContext(const velk_cert_context* ctx);
  // The context (stands for the certificate information record); null
  // before FromBuffer.
  const velk_cert_context* get_CertContext() const { return context_.get(); }

  KeyManagerResult set_ProviderInfo(const char* provider, const char* container);
  KeyManagerResult get_ProviderName(char16_t* out, uint32_t* length);
  KeyManagerResult get_Container(char16_t* out, uint32_t* length);

  KeyManagerResult get_SN(char16_t* out, uint32_t* length);
  KeyManagerResult get_KeyType(uint32_t* type);
  KeyManagerResult get_KeyUsage(uint32_t* usage);
  KeyManagerResult get_DigestAlg(uint32_t* digest);
  KeyManagerResult get_ValidDate(FILETIME* notBefore, FILETIME* notAfter);
  KeyManagerResult get_SubjectName(const char* attribute, char16_t* out, uint32_t* length);
  KeyManagerResult get_IssuerName(const char* attribute, char16_t* out, uint32_t* length);
  KeyManagerResult get_KeyIdentifier(char16_t* out, uint32_t* length);
  KeyManagerResult get_PublicKey(PublicKeyBlob* blob);
  KeyManagerResult get_ExtensionByOid(const char* oid, ExtensionValue& value);

  KeyManagerResult get_ValidType(uint32_t flags, uint32_t* status);

  // Adds the certificate, with its key-provider property, to the current
  // user's personal store, replacing a stored copy; removes the stored
  // certificate with the same public key.
  KeyManagerResult RegistToIE();
  KeyManagerResult UnregistrFromIE();

  // The system dialog comes with the key manager's viewer; shows nothing yet.
  KeyManagerResult OpenViewDialog(void* owner);

  uint32_t source() const { return source_; }
  void set_source(uint32_t source) { source_ = source; }
  uint32_t device_index() const { return deviceIndex_; }
  void set_device_index(uint32_t index) { deviceIndex_ = index; }

  // The clock of the revocation check (CRL staleness); tests set theirs.
  void set_crl_clock(CrlClock clock) { crlClock_ = std::move(clock); }

 private:
  X509Ptr Parsed(const char* tag) const;
  KeyManagerResult ProviderText(const char* tag, bool provider, char16_t* out, uint32_t* length);
  KeyManagerResult _CheckCertValidTime(uint32_t& status);
  KeyManagerResult _CheckCertSignatureAndIssuer(uint32_t& status);
  KeyManagerResult _CheckCertInCRL(uint32_t& status);

  std::string provider_;   // ANSI, recorded by set_ProviderInfo
  std::string container_;
  uint32_t source_ = CERT_SOURCE_TOKEN;
  uint32_t deviceIndex_ = 0;
  CertContextPtr context_;
  CrlClock crlClock_ = SystemClockNow;
};

}  // namespace tessmoor

#endif
