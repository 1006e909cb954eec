// The containers of a CryptoAPI provider: listing them, finding the one
// whose key matches a certificate, deleting one. The list of the last
// enumeration is kept between calls, as large as the provider's list.
#ifndef TESSMOOR_FOUNDATION_CRYPTOAPI_CRYPTO_PROVIDER_ENUM_H
#define TESSMOOR_FOUNDATION_CRYPTOAPI_CRYPTO_PROVIDER_ENUM_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

class CCryptoProviderEnum {
 public:
  static KeyManagerResult EnumProvider(const char* providerName, uint32_t* count);
  // Two-call: *length is the name's length + 1.
  static KeyManagerResult GetProvider(uint32_t index, char* out, uint32_t* length);
  // Imports the certificate into the first container whose key matches it
  // and gives that container's name; *length is in characters (64 without
  // out), the name's length without terminator on success.
  static KeyManagerResult ImportCert(const char* providerName, uint32_t usage,
                                     const uint8_t* der, uint32_t length, char16_t* container,
                                     uint32_t* containerLength);
  static KeyManagerResult DestoryProvider(const char* providerName, const char* container);
};

}  // namespace tessmoor

#endif
