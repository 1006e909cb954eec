// What the software verifier needs of a PKCS#7 signed-data structure: the
// first signer's signature value and, when it signed attributes, the
// message-digest attribute and the DER of the attributes as signed (a SET).
#ifndef TESSMOOR_FOUNDATION_CRYPTO_P7_FIRST_SIGNER_H
#define TESSMOOR_FOUNDATION_CRYPTO_P7_FIRST_SIGNER_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

struct P7FirstSigner {
  std::vector<uint8_t> signature;
  bool hasSignedAttributes = false;
  std::vector<uint8_t> messageDigest;     // empty when the attribute is missing
  std::vector<uint8_t> signedAttributes;  // SET OF Attribute, the bytes the signer signed
};

// KMR_PKCS7_DECODE_FAILED when the bytes are not one signed-data structure;
// KMR_PKCS7_SIGNER_FAILED when it has no signer.
KeyManagerResult ReadP7FirstSigner(std::span<const uint8_t> der, P7FirstSigner& out);

}  // namespace tessmoor

#endif
