// The CRL cache on disk: "<temp>\CRLCache\<server>\" under the user's
// temporary folder "C:\Users\<user>\AppData\Local\Temp\" (in the account's
// own profile folder, where the platform maps it), one DER file per CRL. The folders are the user's own (0700,
// no links); files are replaced whole through a temporary name.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_CRL_FILES_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_CRL_FILES_H

#include "velk/openssl_owner.h"

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessmoor {

using X509CrlPtr = velk::OpenSslPtr<X509_CRL, X509_CRL_free>;

// "C:\Users\<user>\AppData\Local\Temp\" of the Linux user.
std::u16string GetUserTempFolder();

// The local path of the server's cache folder, created (with CRLCache) as
// folders of this user with mode 0700. Empty, with errno-style reason in
// err (a Win32 code), when it cannot be made or is not such a folder.
std::optional<std::string> MakeCrlCacheFolder(const std::string& server, uint32_t& err);

// The CRL in a file; nullptr for a missing, empty, unreadable or undecodable
// file.
X509CrlPtr LoadCrlFile(const std::string& path);

// Writes the CRL's DER under a temporary name and renames it over path.
// 0 or a Win32 error code.
uint32_t SaveCrlFile(const std::string& path, X509_CRL* crl);

}  // namespace tessmoor

#endif
