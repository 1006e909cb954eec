// Distinguished names as the key manager shows them: attributes in encoded
// order as NAME=value, relative names joined by ", ", the parts of a
// multi-valued one by " + ", no quoting. Short names CN L O OU E C S STREET T
// G I SN DC SERIALNUMBER, any other type "OID.<dotted>".
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_X509_NAMES_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_X509_NAMES_H

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessmoor {

std::u16string NameToString(const X509_NAME* name);

// The value of the first attribute whose short name is attribute (a
// trailing "=" is allowed); empty when the name has none or the attribute
// name is 31 characters or longer.
std::optional<std::u16string> FindNameAttribute(const X509_NAME* name, std::string_view attribute);

}  // namespace tessmoor

#endif
