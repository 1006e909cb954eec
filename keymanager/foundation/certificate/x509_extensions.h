// One certificate extension as the key manager reports it: a number or a
// text (see the table in the .cpp). Texts are whole, however long.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_X509_EXTENSIONS_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_X509_EXTENSIONS_H

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessmoor {

// The scripting layer turns it into a VARIANT (VT_UI4 or VT_BSTR).
struct ExtensionValue {
  enum class Kind { None, Number, Text };
  Kind kind = Kind::None;
  uint32_t number = 0;
  std::u16string text;
};

inline constexpr uint32_t kCryptENotFound = 0x80092004u;
inline constexpr uint32_t kCryptEAsn1BadTag = 0x8009310Bu;

// 0, or kCryptENotFound without the extension, kCryptEAsn1BadTag when its
// value does not decode; out is left alone on failure.
uint32_t DecodeExtensionByOid(X509* cert, std::string_view oid, ExtensionValue& out);

}  // namespace tessmoor

#endif
