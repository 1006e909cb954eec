// CCertCRLHelper: the full and the delta CRL of one certificate, from the
// cache under the user's temporary folder while they are current, else from
// the LDAP distribution point named in the certificate (then cached).
//
// A CRL is used, and cached, only when its issuer is the certificate's and
// the issuer's signature on it verifies; the issuer is the one found in the
// system stores whose signature on the certificate verifies. Without such an
// issuer nothing is fetched.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_CRL_CACHE_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_CRL_CACHE_H

#include "foundation/certificate/crl_files.h"
#include "foundation/crypto/openssl_owners.h"
#include "foundation/support/result_codes.h"
#include "velk/certstore.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace tessmoor {

// Seconds since 1970 UTC; tests set their own.
using CrlClock = std::function<int64_t()>;
int64_t SystemClockNow();

// Whether the CRL's next update has passed (a CRL without one is stale).
bool IsCrlStale(const X509_CRL* crl, int64_t now);

// The distribution point URL: the last point whose full name starts with a
// URL. Empty when there is none.
std::string _GetCRLDistPointLDAP(X509* cert);

class CCertCRLHelper {
 public:
  explicit CCertCRLHelper(CrlClock clock = SystemClockNow) : clock_(std::move(clock)) {}
  CCertCRLHelper(const CCertCRLHelper&) = delete;
  CCertCRLHelper& operator=(const CCertCRLHelper&) = delete;

  // 0 with both CRLs set, or a failure code (KMR_FAILED for anything the
  // CRLs or the URL lack, the system error when the folder cannot be made).
  KeyManagerResult Initialize(const velk_cert_context* cert);

  X509_CRL* FullCrl() const { return full_.get(); }
  X509_CRL* DeltaCrl() const { return delta_.get(); }

 private:
  // A CRL for the certificate: the cached file if current and genuine, else
  // the LDAP copy if genuine (then saved).
  X509CrlPtr Fetch(const std::string& file, const std::string& url, const char* attribute);
  bool Genuine(X509_CRL* crl) const;

  CrlClock clock_;
  X509Ptr cert_;
  X509Ptr issuer_;
  X509CrlPtr full_;
  X509CrlPtr delta_;
};

}  // namespace tessmoor

#endif
