// One CRL fetched from an LDAP server: connect (3 s), anonymous simple bind,
// base-scope search for the cRLDistributionPoint entry (10 s, no referrals),
// the first value of the first attribute whose name contains the wanted one
// ("certificateRevocationList" finds "certificateRevocationList;binary").
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_LDAP_DOWNLOAD_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_LDAP_DOWNLOAD_H

#include "foundation/certificate/crl_files.h"

#include <cstdint>
#include <string>

namespace tessmoor {

inline constexpr uint16_t kDefaultLdapPort = 389;

// nullptr when anything fails (logged).
X509CrlPtr DownloadCrlFromLdap(const std::string& server, uint16_t port, const std::string& baseName,
                               const char* attribute);

}  // namespace tessmoor

#endif
