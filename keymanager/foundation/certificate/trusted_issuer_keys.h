// TrustedIssuerKeys: the authority's CA and root public keys, the only keys
// a certificate chain may end in. Built in from trusted_issuer_keys.txt;
// tests put their own in place.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_TRUSTED_ISSUER_KEYS_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_TRUSTED_ISSUER_KEYS_H

#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {

struct TrustedIssuerKeys {
  std::vector<std::string> caKeys;    // lower-case hexadecimal key bits
  std::vector<std::string> rootKeys;
};

// The built-in lists.
TrustedIssuerKeys BuiltInTrustedIssuerKeys();

// Replaces the lists in use (tests); the built-in ones are used until then.
void SetTrustedIssuerKeys(TrustedIssuerKeys keys);

// Whether the hexadecimal key text is in the first list or the second,
// compared without regard to case.
bool IsTrustedIssuerKey(std::string_view hexKey);

}  // namespace tessmoor

#endif
