/* The certificate of the authority that answers authorisation requests:
 * its public key encrypts every request. It is a setting of the key
 * manager (a binary value holding the DER certificate under the key
 * manager's machine key); without one the certificate built into the
 * program is used. Any RSA key size is accepted. */
#ifndef TESSMOOR_APP_SCRIPT_AUTHORITY_CERTIFICATE_H
#define TESSMOOR_APP_SCRIPT_AUTHORITY_CERTIFICATE_H

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor::script {

// The value's name under kKeyManagerConfigKey (HKLM).
inline constexpr const char* kAuthorityCertificateValue = "AuthorityCertificate";

// The built-in certificate (DER, a 1024-bit RSA key).
std::span<const uint8_t> BuiltInAuthorityCertificate();

// The configured certificate's DER when the setting holds a binary value of
// a sensible size, else the built-in one.
std::vector<uint8_t> AuthorityCertificate();

}  // namespace tessmoor::script

#endif
